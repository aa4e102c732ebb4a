// A device profile document as the module downloads it: an optional "mode",
// then "cmd", an array of flat objects {"name","id","type","len"} in this
// order. jyb-cloud reads it to build control commands by data point name and to
// show data points; optional keys after "len" ("min", "max", "step",
// "options") bound the values the console offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jyb_cloud {

enum DpType { kBool = 0, kValue = 1, kEnum = 2, kString = 3, kRaw = 4 };

struct DataPoint {
    std::string name;
    int id = 0, type = 0, len = 0;
    int64_t min = 0, max = 0, step = 1;
    std::vector<int64_t> options;  // enum: allowed values, when given
};

struct Profile {
    bool model_mode = false;
    std::vector<DataPoint> points;
    const DataPoint *find(std::string_view name) const;
};

// Longest texts a command may carry to the module (its limit is below 20).
inline constexpr std::size_t kMaxCmdText = 19;

// nullopt with the reason when the document is not one the module can read.
std::optional<Profile> parse_profile(std::string_view doc, std::string *why);

// "cmdParam" for a value given in the API's JSON form; nullopt with the reason
// when the value does not fit the data point.
std::optional<std::string> command_param(const DataPoint &dp, const nlohmann::json &value, std::string *why);
// The "resourceInfo" value: a bare number for value and enum, a text otherwise.
std::optional<nlohmann::json> resource_info(const DataPoint &dp, const nlohmann::json &value, std::string *why);

// A value the device reported ("curStatusValue", "resourceInfo" text) in the
// API's JSON form; nullopt when it does not fit the type.
std::optional<nlohmann::json> reported_value(const DataPoint &dp, const nlohmann::json &text);

// The API's description of a data point (name, id, type, control, bounds).
nlohmann::json describe(const DataPoint &dp);

}  // namespace jyb_cloud
