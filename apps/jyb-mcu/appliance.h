// The appliance behind jyb-mcu: its data points (from the profile document the
// cloud serves), their state, and what it sends and answers on the UART.
// No I/O here: frames go out through `send`, text through `print`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device_frame.h"

namespace jyb_mcu {

using jyb_peer::Bytes;

struct DataPoint {
    std::string name;  // 1 to 19 characters
    uint8_t id = 0;    // 1 to 255
    uint8_t type = 0;  // jyb_peer::AttrType
    uint8_t len = 0;   // declared length (value: 1 to 4 bytes)
};

// The profile document: {"mode": ..., "cmd": [{"name","id","type","len"}, ...]}.
// nullopt with the reason in `why` for a document that is not one.
std::optional<std::vector<DataPoint>> parse_profile(const std::string &text, std::string *why);

// Message codes the appliance uses.
enum Code : uint16_t {
    kSetIdentity = 0x5C, kIdentityAnswer = 0x5D, kReadIdentity = 0x5E, kIdentity = 0x5F,
    kWifiStatus = 0x62, kWifiStatusAnswer = 0x63, kNetCfg = 0x64, kNetCfgAnswer = 0x65,
    kResourceAnswer = 2002, kResourceQuery = 2003, kControlAnswer = 2004, kControl = 2005, kStatus = 2006,
    kAlarm = 2008, kFault = 2010, kResourceSetAnswer = 2030, kResourceSet = 2031, kEvent = 2032,
};

class Appliance {
public:
    Appliance(std::vector<DataPoint> points, std::function<void(const Bytes &)> send,
              std::function<void(const std::string &)> print);

    // The identity the module is given by 0x5C (sent by `send_identity`).
    void set_identity(std::string device_id, std::string pin, std::string kxup);
    bool has_identity() const { return !device_id_.empty(); }
    void send_identity();

    // One command line (set, report, alarm, fault, event, status, netcfg,
    // identity, help, quit). Returns false for quit.
    bool command(const std::string &line);

    // A frame from the module.
    void on_frame(const jyb_peer::DeviceFrame &f);

    // Sends the status report with every data point that has a value.
    void report();

    // Value of a data point as text ("true", "300", "abc", "ab01"), or nullopt.
    std::optional<std::string> value_text(const std::string &name) const;
    // Sets a value from text; the error text when refused. Sends a report when the value changed.
    std::optional<std::string> set(const std::string &name, const std::string &text);

    // "name=value ..." for an attribute block (records by profile name).
    std::string describe_records(const uint8_t *p, std::size_t n) const;
    // One line describing a frame, for the log (never shows the PIN).
    std::string describe(const jyb_peer::DeviceFrame &f) const;

    uint8_t last_wifi_status() const { return wifi_status_; }

private:
    const DataPoint *by_name(const std::string &name) const;
    const DataPoint *by_id(uint8_t id) const;
    void send_frame(uint16_t code, uint8_t result, const Bytes &data);
    // Applies a record from the module; 0 or the error number to answer with.
    uint8_t apply(const jyb_peer::AttrRecord &r, bool *changed);
    std::optional<Bytes> record_value(const DataPoint &dp) const;

    std::vector<DataPoint> points_;
    std::map<uint8_t, Bytes> values_;  // id -> value bytes (value/enum: big-endian, minimal width kept as set)
    std::function<void(const Bytes &)> send_;
    std::function<void(const std::string &)> print_;
    std::string device_id_, pin_, kxup_;
    uint8_t wifi_status_ = 0;
};

// Text of a value for a data point's type; nullopt when the bytes do not fit the type.
std::optional<std::string> value_to_text(uint8_t type, const Bytes &v);
// Value bytes from text for a type and declared length; the error text when refused.
std::optional<Bytes> text_to_value(const DataPoint &dp, const std::string &text, std::string *why);

}  // namespace jyb_mcu
