// The leak-check ops of tarvel-checks session.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "common/json/value.h"

namespace tarvel::tools {

struct OpFailure {
  std::string code;
  std::string text;
};
using OpResult = std::expected<json::Value, OpFailure>;
using Op = std::function<OpResult(const json::Value&)>;

const std::map<std::string, Op, std::less<>>& leak_operations();

// Replaces the IP details cache's clock by one that only advance_clock moves.
void use_manual_clock();

}  // namespace tarvel::tools
