/*
 * Short entry points over the shared record templates: a node is read as a list element with
 * optional duplicate data, and its metadata alone may fail to read.
 */
#include "desktop/settings/nodes.h"

namespace tarvel::settings {

Element<Node> node_from_value(const json::Value& v, const Duplicates* dups) { return read_element<Node>(v, dups); }

json::Value node_fields_to_value(const Node& node) { return json::Value(write_plain(node)); }

json::Value node_meta_to_value(const NodeMeta& meta) { return json::Value(write_record(meta)); }

std::expected<NodeMeta, ReadError> node_meta_from_value(const json::Value& v) { return read_record<NodeMeta>(v, nullptr); }

}  // namespace tarvel::settings
