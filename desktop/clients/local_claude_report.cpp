// The page's report of a scan, the open-location table it leaves, the scan's own JSON form
// (what the api's steps hand each other), and the real interfaces over all of it.
#include "desktop/clients/local_claude_traces.h"

namespace tarvel::clients {

namespace {

// Carries a scan between the ClaudeTraceScan structs, a full JSON form that can be read back, and
// the page's report. The scan adapter deals in JSON, so its steps rebuild the structs before
// calling the typed functions of the same names. The report flag here picks the form:
// report_item_json for the page, item_to_json for the round trip. Open locations travel
// separately: the merge step replaces a table keyed by item id as a side effect. The cleaner
// adapter only turns its JSON ids into strings and hands them on.
json::Value items_json(const std::vector<LocalClaudeItem>& items, bool report) {
  json::Array list;
  for (const LocalClaudeItem& item : items) list.push_back(report ? report_item_json(item) : item_to_json(item));
  return list;
}

// Reads leniently: a null or non-array value gives an empty list, and an element item_from_json
// refuses is dropped while the others keep their order.
std::vector<LocalClaudeItem> items_of(const json::Value* value) {
  std::vector<LocalClaudeItem> items;
  if (value == nullptr || !value->is_array()) return items;
  for (const json::Value& element : value->as_array()) {
    if (auto item = item_from_json(element)) items.push_back(std::move(*item));
  }
  return items;
}

// Items without an open location get no entry. If two items share an id, the later one overwrites
// the earlier.
void map_open(std::map<std::string, OpenLocation, std::less<>>& table, const LocalClaudeItem& item) {
  if (item.open) table[item.id] = *item.open;
}

// Holds no state between calls: what one step found comes back as an argument of the next, apart
// from the open-location table that the merge step replaces.
class RealLocalClaudeScan final : public LocalClaudeScan {
 public:
  json::Value scan_claude_registry() override {
    // The clients:: qualifier is needed: unqualified, the name would find this member function
    // instead of the namespace's scanner.
    return environment_to_json(clients::scan_claude_registry(machine_scan_sources()));
  }
  json::Value read_default_browser() override {
    return default_browser_to_json(clients::read_default_browser(machine_scan_sources()));
  }
  json::Value scan_claude_browser_data(const json::Value& registry, const json::Value& browser,
                                       bool with_browser_profiles) override {
    // The flag becomes the scanner's with_sizes argument, which decides whether item sizes are
    // measured; browser profiles are scanned with either value.
    return scan_to_json(clients::scan_claude_browser_data(environment_from_json(registry),
                                                          default_browser_from_json(browser), with_browser_profiles));
  }
  json::Value merge_local_claude_items(json::Value items) override {
    // The list is returned as it came; the work of this step is the side effect on the
    // open-location table, so it has to run before an item's location is looked up.
    replace_open_locations_from(scan_from_json(items));
    return items;
  }
  json::Value build_local_claude_report(const json::Value& items) override {
    return clients::build_local_claude_report(scan_from_json(items));
  }
};

class RealLocalClaudeCleaner final : public LocalClaudeCleaner {
 public:
  explicit RealLocalClaudeCleaner(ProcessLister processes) : processes_(std::move(processes)) {}
  std::expected<json::Value, settings::AppError> clean_local_claude(const json::Array& ids, const json::Object& labels,
                                                                    const json::Object&) override {
    // Ids that are not strings are skipped, so one odd element does not stop the others from being
    // cleaned.
    std::vector<std::string> texts;
    for (const json::Value& id : ids) {
      if (id.is_string()) texts.push_back(id.as_string());
    }
    return clients::clean_local_claude(machine_cleanup_services(processes_), texts, labels);
  }

 private:
  ProcessLister processes_;
};

}  // namespace

// Every BrowserScan must have a non-null def, because its key and name are read through it. A
// default browser without a def is still named, with "supported" false.
json::Value build_local_claude_report(const ClaudeTraceScan& scan) {
  json::Object report;
  if (scan.default_browser) {
    report.push_back("default_browser", json::Object{{"name", json::Value(scan.default_browser->name)},
                                                     {"supported", json::Value(scan.default_browser->def != nullptr)}});
  } else {
    report.push_back("default_browser", json::Value());
  }
  json::Array browsers;
  for (const BrowserScan& browser : scan.browsers) {
    json::Array profiles;
    for (const BrowserProfile& profile : browser.profiles) {
      profiles.push_back(json::Object{{"name", json::Value(profile.name)}, {"items", items_json(profile.items, true)}});
    }
    browsers.push_back(json::Object{{"key", json::Value(browser.def->key)},
                                    {"name", json::Value(browser.def->name)},
                                    {"default", json::Value(browser.is_default)},
                                    {"state", json::Value(status_text(browser.state))},
                                    {"profiles", std::move(profiles)}});
  }
  report.push_back("browsers", std::move(browsers));
  report.push_back("desktop", items_json(scan.desktop, true));
  report.push_back("cli", items_json(scan.cli, true));
  // The page learns only whether a records file exists; its path stays in the scan's own form and
  // in the open-location table.
  report.push_back("records", scan.records.has_value());
  return report;
}

void replace_open_locations_from(const ClaudeTraceScan& scan) {
  // The table is built in full and then handed over in one call, so entries of an earlier scan do
  // not linger beside the new ones.
  std::map<std::string, OpenLocation, std::less<>> table;
  for (const BrowserScan& browser : scan.browsers) {
    for (const BrowserProfile& profile : browser.profiles) {
      for (const LocalClaudeItem& item : profile.items) map_open(table, item);
    }
  }
  for (const LocalClaudeItem& item : scan.desktop) map_open(table, item);
  for (const LocalClaudeItem& item : scan.cli) map_open(table, item);
  // The scanners' item ids start with "b:", "d:" or "c:", so the bare key "records" cannot collide
  // with one of them.
  if (scan.records) table["records"] = OpenLocation{OpenKind::file, *scan.records};
  replace_open_locations(std::move(table));
}

json::Value default_browser_to_json(const std::optional<DefaultBrowser>& browser) {
  // Null means no default browser was determined. A browser that is known by name but has no table
  // row becomes an object with a null key instead, and default_browser_from_json keeps the two
  // cases apart.
  if (!browser) return json::Value();
  return json::Object{{"key", browser->def != nullptr ? json::Value(browser->def->key) : json::Value()},
                      {"name", json::Value(browser->name)}};
}

std::optional<DefaultBrowser> default_browser_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  DefaultBrowser browser;
  if (const json::Value* key = value.get("key"); key != nullptr && key->is_string()) browser.def = find_browser(key->as_string());
  if (const json::Value* name = value.get("name"); name != nullptr && name->is_string()) browser.name = name->as_string();
  return browser;
}

// Must stay in step with scan_from_json: a field added to one and not the other is lost between
// two steps of the scan. A browser's name is left out because its key is enough to find the table
// row again.
json::Value scan_to_json(const ClaudeTraceScan& scan) {
  json::Object object;
  object.push_back("default_browser", default_browser_to_json(scan.default_browser));
  json::Array browsers;
  for (const BrowserScan& browser : scan.browsers) {
    json::Array profiles;
    for (const BrowserProfile& profile : browser.profiles) {
      profiles.push_back(json::Object{{"name", json::Value(profile.name)}, {"items", items_json(profile.items, false)}});
    }
    browsers.push_back(json::Object{{"key", json::Value(browser.def->key)},
                                    {"default", json::Value(browser.is_default)},
                                    {"state", json::Value(status_text(browser.state))},
                                    {"profiles", std::move(profiles)}});
  }
  object.push_back("browsers", std::move(browsers));
  object.push_back("desktop", items_json(scan.desktop, false));
  object.push_back("cli", items_json(scan.cli, false));
  object.push_back("records", scan.records ? json::Value(scan.records->string()) : json::Value());
  return object;
}

ClaudeTraceScan scan_from_json(const json::Value& value) {
  ClaudeTraceScan scan;
  if (const json::Value* browser = value.get("default_browser")) scan.default_browser = default_browser_from_json(*browser);
  if (const json::Value* browsers = value.get("browsers"); browsers != nullptr && browsers->is_array()) {
    for (const json::Value& element : browsers->as_array()) {
      const json::Value* key = element.get("key");
      const BrowserDef* def = key != nullptr && key->is_string() ? find_browser(key->as_string()) : nullptr;
      // A browser whose key has no table row is dropped with its profiles, which keeps the rule
      // that a BrowserScan has a def.
      if (def == nullptr) continue;
      BrowserScan browser;
      browser.def = def;
      const json::Value* is_default = element.get("default");
      browser.is_default = is_default != nullptr && is_default->is_bool() && is_default->as_bool();
      const json::Value* state = element.get("state");
      // A state that is absent, not text or not one of the known words is read as missing.
      browser.state = state != nullptr && state->is_string() ? parse_status(state->as_string()).value_or(TraceStatus::missing)
                                                             : TraceStatus::missing;
      if (const json::Value* profiles = element.get("profiles"); profiles != nullptr && profiles->is_array()) {
        for (const json::Value& profile : profiles->as_array()) {
          const json::Value* name = profile.get("name");
          // A profile without a text name is dropped together with its items.
          if (name == nullptr || !name->is_string()) continue;
          browser.profiles.push_back(BrowserProfile{name->as_string(), items_of(profile.get("items"))});
        }
      }
      scan.browsers.push_back(std::move(browser));
    }
  }
  scan.desktop = items_of(value.get("desktop"));
  scan.cli = items_of(value.get("cli"));
  if (const json::Value* records = value.get("records"); records != nullptr && records->is_string()) {
    scan.records = std::filesystem::path(records->as_string());
  }
  return scan;
}

std::shared_ptr<LocalClaudeScan> real_local_claude_scan() { return std::make_shared<RealLocalClaudeScan>(); }

std::shared_ptr<LocalClaudeCleaner> real_local_claude_cleaner(ProcessLister processes) {
  return std::make_shared<RealLocalClaudeCleaner>(std::move(processes));
}

}  // namespace tarvel::clients
