/*
 * Turns YAML text into a JSON value by pulling libyaml events one at a time. yaml_load creates a
 * Loader for the call and converts a thrown Failure into the error result. The Loader makes a node
 * from a scalar, an alias or a finished collection, then hands it to the innermost open frame, or
 * returns it as the root when no frame is open. Anchored values are stored with their size once
 * complete, and one budget for the whole call pays for building, storing and expanding nodes.
 */
#include "common/yaml/reader.h"

#include <yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json/py_text.h"
#include "common/text/unicode.h"
#include "common/yaml/scalar.h"

namespace tarvel::yaml {
namespace {

using json::Array;
using json::Member;
using json::Object;
using json::Value;

// A node costs one unit plus one for each full 64 bytes of its text.
constexpr std::uint64_t kBudget = 2'000'000;
// Counts open collections only. An alias can add up to kMaxLabelDepth levels below them, so a
// result may nest deeper than this, up to 1,128 levels.
constexpr std::size_t kMaxDepth = 1000;
// Bounds the recursion of yaml_node_count. It applies when an anchored value is stored, whether or
// not an alias ever uses it.
constexpr std::size_t kMaxLabelDepth = 128;
constexpr std::string_view kStdTag = "tag:yaml.org,2002:";
constexpr std::string_view kTooLarge = "YAML 展开后的内容过大。";
constexpr std::string_view kTooDeep = "YAML 锚点展开后的嵌套过深。";
constexpr std::string_view kMappingContext = "while constructing a mapping";

// Zero-based, as libyaml counts; append_mark adds one when it writes the text.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

// Remembers that a scalar resolved to a merge or value marker. Merge has an effect only as a
// mapping key, Value as a key is an ordinary name, and either one in a value position is an error.
enum class Marker : std::uint8_t { None, Merge, Value };

struct Node {
  Value value;
  Marker marker = Marker::None;
  Mark mark;
};

// The count is kept so that an alias can be charged without walking the value again.
struct Label {
  Value value;
  std::uint64_t count = 0;
};

// One open sequence or mapping.
struct Frame {
  bool is_map = false;
  Mark mark;
  // Held until the collection closes, because only then is there a value to store. An alias inside
  // its own anchor, as in "&a [*a]", is therefore undefined.
  std::optional<std::string> anchor;
  std::string tag;  // as delivered; empty for none
  Array items;
  std::vector<Member> merged;  // members taken from merge keys, in merge order
  std::vector<Member> own;     // the mapping's own pairs
  // Set while the mapping waits for the value that belongs to this key.
  std::optional<Node> key;
};

// Internal unwinding of a failed call; never leaves yaml_load.
struct Failure {
  YamlError error;
};

// Owns the memory of one libyaml event. Copying is disabled because two owners would free the same
// event, and `live` says whether there is anything to free.
struct Event {
  yaml_event_t e{};
  bool live = false;
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
  Mark mark() const { return {e.start_mark.line, e.start_mark.column}; }
};

std::string_view cstr(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

std::optional<std::string> anchor_of(const yaml_char_t* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(cstr(s));
}

// Tag name as collections compare it: the standard prefix dropped, "!" meaning none.
std::string_view collection_tag_name(std::string_view tag) {
  if (tag == "!") return {};
  if (tag.starts_with(kStdTag)) return tag.substr(kStdTag.size());
  return tag;
}


// Count of a labelled value, depth-checked; the labelled value itself is depth 1.
std::uint64_t yaml_node_count(const Value& v, std::size_t depth) {
  // The check precedes the recursion, so the depth of the walk itself is bounded. A scalar inside
  // 128 sequences is at depth 129 and is refused.
  if (depth > kMaxLabelDepth) throw Failure{{YamlErrorCode::action_refused, std::string(kTooDeep)}};
  switch (v.kind()) {
    case json::Kind::String:
      return v.as_string().size() / 64 + 1;
    case json::Kind::Array: {
      std::uint64_t n = 1;
      for (const Value& item : v.as_array()) n += yaml_node_count(item, depth + 1);
      return n;
    }
    case json::Kind::Object: {
      std::uint64_t n = 1;
      // A member pays for its name and its value: {a: 1, b: 2} counts 1 + 2 + 2 = 5.
      for (const Member& m : v.as_object()) n += m.key.size() / 64 + 1 + yaml_node_count(m.value, depth + 1);
      return n;
    }
    default:
      return 1;
  }
}

// Serves one call of run(). It keeps a view of the text and the parser reads the same bytes, so
// the text must outlive the loader.
class Loader {
 public:
  explicit Loader(std::string_view text) : text_(text) {
    if (!yaml_parser_initialize(&parser_)) throw Failure{{YamlErrorCode::internal_error, "libyaml parser failed"}};
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Loader() { yaml_parser_delete(&parser_); }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  Value run() {
    Event ev;
    pull(ev);  // stream start
    pull(ev);
    // The stream ended without a document, as with an empty text.
    if (ev.e.type == YAML_STREAM_END_EVENT) return Value(nullptr);
    if (ev.e.type != YAML_DOCUMENT_START_EVENT) fail_unexpected(ev);
    Mark document = ev.mark();
    pull(ev);
    Node root = yaml_construct(ev);
    // The root never passes through deliver, so a lone "<<" has to be caught here.
    check_value_node(root);
    pull(ev);  // document end
    pull(ev);
    // A second document is an error even when it is empty, as in "a\n---\n".
    if (ev.e.type != YAML_STREAM_END_EVENT) {
      fail(std::string("expected a single document in the stream"), document, "but found another document",
           ev.mark());
    }
    return std::move(root.value);
  }

 private:
  // Frees the previous event first, so views into its strings must not be used after this call.
  // `live` is set only after a successful parse, so a failed one leaves nothing to delete.
  void pull(Event& ev) {
    ev.reset();
    if (!yaml_parser_parse(&parser_, &ev.e)) parser_failure();
    ev.live = true;
  }

  [[noreturn]] void parser_failure() {
    std::string problem = parser_.problem != nullptr ? parser_.problem : "libyaml parser failed";
    Mark problem_mark{parser_.problem_mark.line, parser_.problem_mark.column};
    // Only reader errors need this conversion; for the others the parser's own mark is used.
    if (parser_.error == YAML_READER_ERROR) problem_mark = mark_of_offset(parser_.problem_offset);
    std::optional<std::string> context;
    if (parser_.context != nullptr) context = parser_.context;
    fail(std::move(context), {parser_.context_mark.line, parser_.context_mark.column}, problem, problem_mark);
  }

  // The reader reports a byte offset only; turn it into a line and a column in characters.
  Mark mark_of_offset(std::size_t offset) const {
    std::string_view t = text_.substr(0, std::min(offset, text_.size()));
    std::size_t start = 0;
    if (t.starts_with("\xEF\xBB\xBF")) start = 3;
    Mark m;
    for (std::size_t i = start; i < t.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '\n') {
        ++m.line;
        m.column = 0;
      } else if ((c & 0xC0) != 0x80) {
        // Continuation bytes are skipped, so the two bytes of "é" advance the column by one.
        ++m.column;
      }
    }
    return m;
  }

  [[noreturn]] void fail(std::optional<std::string> context, Mark context_mark, std::string_view problem,
                         Mark problem_mark) {
    std::vector<std::string_view> lines = text_lines();
    std::string out;
    if (context) {
      out += *context;
      // When both marks are equal the position is printed once, after the problem, as for the key
      // in "[1, 2]: x".
      if (context_mark.line != problem_mark.line || context_mark.column != problem_mark.column) {
        out += '\n';
        append_mark(out, context_mark, lines);
      }
      out += '\n';
    }
    out += problem;
    out += '\n';
    append_mark(out, problem_mark, lines);
    throw Failure{{YamlErrorCode::internal_error, std::move(out)}};
  }

  [[noreturn]] void fail(std::string_view problem, Mark mark) { fail(std::nullopt, {}, problem, mark); }

  [[noreturn]] void fail_unexpected(const Event& ev) { fail("unexpected event", ev.mark()); }

  [[noreturn]] static void refuse() { throw Failure{{YamlErrorCode::action_refused, std::string(kTooLarge)}}; }

  static void append_mark(std::string& out, Mark m, const std::vector<std::string_view>& lines) {
    out += "  in \"<unicode string>\", line ";
    out += std::to_string(m.line + 1);
    out += ", column ";
    out += std::to_string(m.column + 1);
    out += ':';
    // A mark can lie past the last line, for instance when the text ends inside "a: [". The
    // position is then written without a snippet.
    if (m.line < lines.size()) {
      out += "\n    ";
      out += lines[m.line];
      out += "\n    ";
      out.append(m.column, ' ');
      out += '^';
    }
  }

  // The byte order mark is dropped here as in mark_of_offset, so that columns and snippets agree.
  // The views point into text_.
  std::vector<std::string_view> text_lines() const {
    std::string_view t = text_;
    if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    std::vector<std::string_view> lines;
    while (true) {
      std::size_t nl = t.find('\n');
      std::string_view line = t.substr(0, nl);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      t.remove_prefix(nl + 1);
    }
    return lines;
  }

  void take_one() {
    if (budget_ == 0) refuse();
    --budget_;
  }

  void take(std::uint64_t n) {
    // Compared before subtracting because the unsigned budget would otherwise wrap round to a huge
    // value.
    if (budget_ < n) refuse();
    budget_ -= n;
  }

  // Call this with the finished value. Storing costs its full count on top of what building it
  // cost. An anchor name used again replaces the earlier label, while aliases already expanded
  // keep the old value.
  void label(const std::optional<std::string>& anchor, const Value& value) {
    if (!anchor) return;
    std::uint64_t count = yaml_node_count(value, 1);
    take(count);
    labels_.insert_or_assign(*anchor, Label{value, count});
  }

  // Builds the node that starts with `ev`, pulling events until it is complete. Collections
  // are kept on an explicit stack, so nesting costs no recursion.
  Node yaml_construct(Event& ev) {
    while (true) {
      std::optional<Node> done;
      switch (ev.e.type) {
        case YAML_ALIAS_EVENT:
          done = alias(ev);
          break;
        case YAML_SCALAR_EVENT:
          done = scalar(ev);
          break;
        case YAML_SEQUENCE_START_EVENT:
          open(ev, false, ev.e.data.sequence_start.anchor, ev.e.data.sequence_start.tag);
          break;
        case YAML_MAPPING_START_EVENT:
          open(ev, true, ev.e.data.mapping_start.anchor, ev.e.data.mapping_start.tag);
          break;
        case YAML_SEQUENCE_END_EVENT:
          if (stack_.empty() || stack_.back().is_map) fail_unexpected(ev);
          done = close_sequence();
          break;
        case YAML_MAPPING_END_EVENT:
          // A key still waiting for its value means the mapping cannot end here.
          if (stack_.empty() || !stack_.back().is_map || stack_.back().key) fail_unexpected(ev);
          done = close_mapping();
          break;
        default:
          fail_unexpected(ev);
      }
      if (done) {
        // With no open collection left the node is the root. Returning before the next pull leaves
        // the document end event for run().
        if (stack_.empty()) return std::move(*done);
        deliver(std::move(*done));
      }
      pull(ev);
    }
  }

  void open(const Event& ev, bool is_map, const yaml_char_t* anchor, const yaml_char_t* tag) {
    take_one();
    // The thousandth open collection is accepted and the next one fails, with the mark at its
    // opening.
    if (++depth_ > kMaxDepth) fail("maximum recursion depth exceeded", ev.mark());
    Frame& f = stack_.emplace_back();
    f.is_map = is_map;
    f.mark = ev.mark();
    f.anchor = anchor_of(anchor);
    f.tag = std::string(cstr(tag));
  }

  void deliver(Node node) {
    Frame& f = stack_.back();
    if (!f.is_map) {
      check_value_node(node);
      f.items.push_back(std::move(node.value));
      return;
    }
    if (!f.key) {
      // The marker is not checked for keys, since "<<" and "=" are allowed here. The whole node is
      // kept because its marker and mark are needed once the value arrives.
      f.key = std::move(node);
      return;
    }
    check_value_node(node);
    Node key = std::move(*f.key);
    f.key.reset();
    if (key.marker == Marker::Merge) {
      merge(f, std::move(node));
      return;
    }
    // The name is made only now, so an error in the value is reported before an unhashable key.
    f.own.push_back(Member{member_name(f, std::move(key)), std::move(node.value)});
  }

  // Keys of different kinds can end up with the same name: 0x10, 16 and "16" all become "16", and
  // assemble then treats them as repeats.
  std::string member_name(const Frame& f, Node key) {
    Value& k = key.value;
    switch (k.kind()) {
      case json::Kind::Null: return "null";
      case json::Kind::Bool: return k.as_bool() ? "true" : "false";
      case json::Kind::U64:
      case json::Kind::I64: {
        std::string s;
        json::append_integer_text(s, k);
        return s;
      }
      case json::Kind::Double: return json::py_float_text(k.as_double());
      case json::Kind::String: return std::move(k.as_string());
      default:
        fail(std::string(kMappingContext), f.mark, "found unhashable key", key.mark);
    }
  }

  void merge(Frame& f, Node value) {
    if (Object* o = value.value.if_object()) {
      for (Member& m : *o) f.merged.push_back(std::move(m));
      return;
    }
    if (Array* a = value.value.if_array()) {
      // The items are checked before any member is moved. The error points at the whole sequence,
      // not at the wrong item.
      for (const Value& item : *a) {
        if (!item.is_object()) {
          std::string problem = "expected a mapping for merging, but found ";
          problem += item.is_array() ? "sequence" : "scalar";
          fail(std::string(kMappingContext), f.mark, problem, value.mark);
        }
      }
      // Later members win in assemble, so going backwards lets the first mapping win. For [{x: 1},
      // {x: 2, y: 3}] the second goes in first, then x is set to 1, giving x 1 and y 3.
      for (auto it = a->rbegin(); it != a->rend(); ++it) {
        for (Member& m : it->as_object()) f.merged.push_back(std::move(m));
      }
      return;
    }
    fail(std::string(kMappingContext), f.mark, "expected a mapping or list of mappings for merging, but found scalar",
         value.mark);
  }

  // Keys are exempt; sequence items, mapping values and the root must pass this.
  void check_value_node(const Node& node) {
    if (node.marker == Marker::Merge) {
      fail(constructor_problem(std::string(kStdTag) + "merge"), node.mark);
    } else if (node.marker == Marker::Value) {
      fail(constructor_problem(std::string(kStdTag) + "value"), node.mark);
    }
  }

  static std::string constructor_problem(std::string_view tag) {
    std::string p = "could not determine a constructor for the tag '";
    p += tag;
    p += '\'';
    return p;
  }

  Node alias(const Event& ev) {
    take_one();
    std::string_view name = cstr(ev.e.data.alias.anchor);
    auto it = labels_.find(std::string(name));
    if (it == labels_.end()) {
      std::string problem = "found undefined alias '";
      problem += name;
      problem += '\'';
      fail(problem, ev.mark());
    }
    // The alias costs the label's count in all, the unit already taken included.
    if (budget_ + 1 < it->second.count) refuse();
    // With 10 units left and a label of count 3, take_one leaves 9 and this leaves 9 + 1 - 3 = 7.
    budget_ = budget_ + 1 - it->second.count;
    // The marker is not carried over, so an alias to an anchored "<<" acts as plain text and does
    // not merge.
    return Node{it->second.value, Marker::None, ev.mark()};
  }

  Node scalar(const Event& ev) {
    const auto& s = ev.e.data.scalar;
    take_one();
    // Together with the unit above, 63 bytes cost 1 and 64 bytes cost 2.
    take(s.length / 64);
    std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    std::string_view tag = cstr(s.tag);
    YamlScalarKind kind;
    if (tag.empty() || tag == "!") {
      // Quoted text is not plain_implicit, so '123' stays a string while a plain 123 is resolved
      // to a number.
      kind = s.plain_implicit ? yaml_resolve_scalar(text) : YamlScalarKind::Str;
    } else if (auto k = explicit_kind(tag)) {
      kind = *k;
    } else {
      fail(constructor_problem(tag), ev.mark());
    }
    Node node;
    node.mark = ev.mark();
    switch (kind) {
      // The text is ignored: "!!null x" is null too.
      case YamlScalarKind::Null:
        break;
      case YamlScalarKind::Bool:
        if (auto b = yaml_bool_value(text)) {
          node.value = Value(*b);
        } else {
          fail_invalid(kind, text, node.mark);
        }
        break;
      case YamlScalarKind::Int:
        // Failure is possible without a tag as well: a plain integer of 40 digits resolves to Int
        // but has no value here.
        if (auto v = yaml_int_value(text)) {
          node.value = std::move(*v);
        } else {
          fail_invalid(kind, text, node.mark);
        }
        break;
      case YamlScalarKind::Float:
        if (auto v = yaml_float_value(text)) {
          node.value = std::move(*v);
        } else {
          fail_invalid(kind, text, node.mark);
        }
        break;
      case YamlScalarKind::Merge:
      case YamlScalarKind::Value:
        node.marker = kind == YamlScalarKind::Merge ? Marker::Merge : Marker::Value;
        // The text is kept so that a "=" key still gets its name.
        node.value = Value(std::string(text));
        break;
      case YamlScalarKind::Timestamp:
      case YamlScalarKind::Str:
        node.value = Value(std::string(text));
        break;
    }
    label(anchor_of(s.anchor), node.value);
    return node;
  }

  static std::optional<YamlScalarKind> explicit_kind(std::string_view tag) {
    if (!tag.starts_with(kStdTag)) return std::nullopt;
    std::string_view name = tag.substr(kStdTag.size());
    // Binary content stays as the base64 text that was written; nothing decodes it.
    if (name == "str" || name == "binary") return YamlScalarKind::Str;
    if (name == "int") return YamlScalarKind::Int;
    if (name == "float") return YamlScalarKind::Float;
    if (name == "bool") return YamlScalarKind::Bool;
    if (name == "null") return YamlScalarKind::Null;
    if (name == "timestamp") return YamlScalarKind::Timestamp;
    if (name == "merge") return YamlScalarKind::Merge;
    if (name == "value") return YamlScalarKind::Value;
    return std::nullopt;
  }

  [[noreturn]] void fail_invalid(YamlScalarKind kind, std::string_view text, Mark mark) {
    std::string problem = "invalid value for ";
    problem += kind_name(kind);
    problem += ": '";
    problem += text;
    problem += '\'';
    // The value is lower-cased along with the rest of the problem, so ABC is quoted as 'abc',
    // while the snippet keeps the original case.
    fail(text::py_lower(problem), mark);
  }

  Node close_sequence() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    --depth_;
    std::string_view name = collection_tag_name(f.tag);
    Value value;
    if (name.empty() || name == "seq") {
      value = Value(std::move(f.items));
    } else if (name == "omap" || name == "pairs") {
      Array pairs;
      pairs.reserve(f.items.size());
      for (Value& item : f.items) {
        if (Object* o = item.if_object()) {
          // Each member turns into a two-item array, which is one more node than was paid for when
          // the mapping was built.
          take(o->size());
          for (Member& m : *o) pairs.push_back(Value(Array{Value(std::move(m.key)), std::move(m.value)}));
        } else {
          pairs.push_back(std::move(item));
        }
      }
      value = Value(std::move(pairs));
    } else {
      fail(constructor_problem(f.tag), f.mark);
    }
    label(f.anchor, value);
    return Node{std::move(value), Marker::None, f.mark};
  }

  Node close_mapping() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    --depth_;
    std::string_view name = collection_tag_name(f.tag);
    bool is_set = name == "set";
    if (!name.empty() && name != "map" && !is_set) fail(constructor_problem(f.tag), f.mark);
    Object obj = assemble(f);
    if (is_set) {
      // Values written in a set, as in "!!set {a: 1}", are dropped.
      for (Member& m : obj) m.value = Value(nullptr);
    }
    Value value(std::move(obj));
    label(f.anchor, value);
    return Node{std::move(value), Marker::None, f.mark};
  }

  // Merged members first, then the own pairs; a repeated name keeps its first place and
  // takes the later value.
  static Object assemble(Frame& f) {
    Object obj;
    std::size_t total = f.merged.size() + f.own.size();
    obj.reserve(total);
    // Larger mappings look names up in a hash index instead of through obj.set. Both paths must
    // follow the same order and repeat rule.
    if (total <= 16) {
      for (Member& m : f.merged) obj.set(std::move(m.key), std::move(m.value));
      for (Member& m : f.own) obj.set(std::move(m.key), std::move(m.value));
      return obj;
    }
    // Reserved above, so the keys the index points into never move.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(total);
    auto insert = [&](Member& m) {
      auto it = index.find(m.key);
      if (it != index.end()) {
        obj[it->second].value = std::move(m.value);
        return;
      }
      obj.push_back(std::move(m.key), std::move(m.value));
      // The view is taken from the stored key because m.key has just been moved from.
      index.emplace(obj.members().back().key, obj.size() - 1);
    };
    for (Member& m : f.merged) insert(m);
    for (Member& m : f.own) insert(m);
    return obj;
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  std::unordered_map<std::string, Label> labels_;
  // Only decreases during a call; nothing is given back when a label is replaced.
  std::uint64_t budget_ = kBudget;
  // Moves in step with the size of stack_.
  std::size_t depth_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

// Only Failure becomes an error result; other exceptions, such as std::bad_alloc, pass through to
// the caller.
std::expected<json::Value, YamlError> yaml_load(std::string_view text) {
  try {
    Loader loader(text);
    return loader.run();
  } catch (Failure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace tarvel::yaml
