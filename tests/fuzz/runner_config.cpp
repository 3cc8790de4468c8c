// The runner configuration file `.tarvel-runner.json`: whatever it holds, reading it gives the
// page's summary and never the API key; a file written from an enrollment result reads back as
// that result.
#include <set>

#include "commands/runner_config.h"
#include "fuzz_support.h"
#include "shell/json_depth.h"

namespace {

using shell::Json;
using tarvel::commands::read_runner_config;

// Works from a list of allowed keys, so an API key under any unlisted name fails too.
void check_summary(const nlohmann::ordered_json& summary) {
  static const std::set<std::string> known = {"enrolled", "server", "runnerId", "name", "capabilities"};
  fuzz::check(summary.is_object() && !summary.empty(), "the summary is not an object");
  // ordered_json keeps insertion order, so begin() is the first key written; a sorted object would
  // put "capabilities" first. The emptiness check above makes begin() valid to read.
  fuzz::check(summary.begin().key() == "enrolled" && summary.begin()->is_boolean(), "`enrolled` does not come first");
  for (const auto& [key, value] : summary.items()) {
    fuzz::check(known.contains(key), "the summary has a key of its own (the API key?)");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::text(data, size);
  // First pass: the raw input is the file itself, and reading must give either a proper summary or
  // a labelled error.
  const auto path = fuzz::write_scratch(tarvel::commands::kRunnerConfigName, input);
  if (const auto summary = read_runner_config(path)) {
    check_summary(*summary);
  } else {
    fuzz::check(summary.error().starts_with(tarvel::commands::kInvalidConfigLabel), "an error without its label");
  }

  // The input as the page's enrollment result.
  if (shell::json_nesting_depth(input) > 64) return 0;
  // Exceptions are off here, so malformed text yields a discarded value and ends the run quietly.
  const Json value = Json::parse(input, nullptr, false);
  if (value.is_discarded()) return 0;
  const auto result = tarvel::commands::EnrollResult::from_json(value);
  if (!result) return 0;
  const std::string text = tarvel::commands::runner_config_text(*result);
  const Json file = Json::parse(text);
  // Missing capabilities are expected in the file as an empty object, not left out.
  fuzz::check(file.at("apiKey") == result->api_key && file.at("server") == result->server &&
                  file.at("runnerId") == result->runner_id && file.at("name") == result->name &&
                  file.at("capabilities") == result->capabilities.value_or(Json::object()),
              "the written file does not hold the enrollment result");
  // Same name as the first scratch file, which is overwritten; its summary has already been
  // checked.
  const auto summary = read_runner_config(fuzz::write_scratch(tarvel::commands::kRunnerConfigName, text));
  fuzz::check(summary.has_value(), "a written file cannot be read");
  check_summary(*summary);
  // An empty API key is still written and read back, but must give `enrolled` false.
  fuzz::check(summary->at("enrolled") == !result->api_key.empty(), "`enrolled` does not follow the API key");
  fuzz::check(summary->at("runnerId") == result->runner_id, "the runner id was lost");
  return 0;
}
