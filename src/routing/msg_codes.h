// Message codes shared by the device link (16-bit field of a device frame) and
// the cloud link ("code" of a cloud frame), and the rules that pair them.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* device link: the module's own codes (request even, answer = request + 1) */
    MSG_DEV_SET_IDENTITY = 92, MSG_DEV_SET_IDENTITY_ACK = 93,
    MSG_DEV_GET_IDENTITY = 94, MSG_DEV_GET_IDENTITY_ACK = 95,
    MSG_DEV_REQ_96 = 96, MSG_DEV_REQ_96_ACK = 97,
    MSG_DEV_GET_WIFI_STATUS = 98, MSG_DEV_GET_WIFI_STATUS_ACK = 99,
    MSG_DEV_NET_CONFIG = 100, MSG_DEV_NET_CONFIG_ACK = 101,
    MSG_DEV_REQ_102 = 102, MSG_DEV_REQ_102_ACK = 103,
    MSG_DEV_IGNORED_105 = 105, MSG_DEV_IGNORED_106 = 106,
    MSG_DEV_REQ_108 = 108, MSG_DEV_REQ_108_ACK = 109,

    /* cloud link: even codes go to the cloud, odd codes come from it */
    MSG_HEARTBEAT = 1000, MSG_HEARTBEAT_ACK = 1001,
    MSG_LOGIN = 1002, MSG_LOGIN_ACK = 1003,
    MSG_LINK = 1004, MSG_LINK_ACK = 1005,
    MSG_SVR_QUERY_ACK = 2002, MSG_SVR_QUERY = 2003,
    MSG_CONTROL_ACK = 2004, MSG_CONTROL = 2005,
    MSG_STATUS_REPORT = 2006, MSG_STATUS_REPORT_ACK = 2007,
    MSG_ALARM_REPORT = 2008, MSG_ALARM_REPORT_ACK = 2009,
    MSG_FAULT_REPORT = 2010, MSG_FAULT_REPORT_ACK = 2011,
    MSG_SUBDEV_2012 = 2012, MSG_SUBDEV_2012_ACK = 2013,
    MSG_SUBDEV_QUERY_ACK = 2014, MSG_SUBDEV_QUERY = 2015,
    MSG_SUBDEV_2016 = 2016, MSG_SUBDEV_2016_ACK = 2017,
    MSG_SUBDEV_2018 = 2018, MSG_SUBDEV_2018_ACK = 2019,
    MSG_SUBDEV_2020 = 2020, MSG_SUBDEV_2020_ACK = 2021,
    MSG_REQ_2022 = 2022, MSG_REQ_2022_ACK = 2023,
    MSG_DEVID_CHECK_ACK = 2024, MSG_DEVID_CHECK = 2025,
    MSG_UPGRADE_RESULT = 2026, MSG_UPGRADE_RESULT_ACK = 2027,
    MSG_RESOURCE_REPORT = 2028, MSG_RESOURCE_REPORT_ACK = 2029,
    MSG_RESOURCE_SET_ACK = 2030, MSG_RESOURCE_SET = 2031,
    MSG_EVENT_REPORT = 2032, MSG_EVENT_REPORT_ACK = 2033,
    MSG_TTS = 3000, MSG_TTS_ACK = 3001,
    MSG_CTRL_RESULT = 3002, MSG_CTRL_RESULT_ACK = 3003,
    MSG_PROFILE_VERSION = 4000, MSG_PROFILE_VERSION_ACK = 4001,
    MSG_PROFILE_NOTICE_ACK = 4002, MSG_PROFILE_NOTICE = 4003,
    MSG_PROFILE_RESULT = 4004, MSG_PROFILE_RESULT_ACK = 4005,
    MSG_LOG_REPORT = 4006, MSG_LOG_REPORT_ACK = 4007,
    MSG_LOG_SET_ACK = 4008, MSG_LOG_SET = 4009,
    MSG_MODULE_VERSIONS = 4010, MSG_MODULE_VERSIONS_ACK = 4011,
    MSG_MODULE_NOTICE_ACK = 4012, MSG_MODULE_NOTICE = 4013,
    MSG_MODULE_RESULT = 4014, MSG_MODULE_RESULT_ACK = 4015
};

#ifdef __cplusplus
}
#endif

namespace jyb {

enum class MsgLink : uint8_t { Device, Cloud };
enum class MsgRole : uint8_t { Request, Answer, Ignored };
// Who sends a code. DeviceSide: the module or the MCU through the module.
enum class MsgPeer : uint8_t { Mcu, Module, DeviceSide, Cloud };

// What the library does with a code that reaches it. A code may be handled by
// more than one module (a refused control command is answered by the module).
enum MsgHandler : uint16_t {
    kHandleDispatch = 1u << 0,        // device frame dispatcher answers it
    kHandleForwardToCloud = 1u << 1,  // packed and sent to the cloud
    kHandleForwardToMcu = 1u << 2,    // unpacked and passed to the MCU
    kHandleService = 1u << 3,         // consumed by the in-service loop
    kHandleLogin = 1u << 4,           // consumed by the login machine
    kHandleProfile = 1u << 5,         // profile upgrade
    kHandleUpgrade = 1u << 6,         // firmware and module upgrades
    kHandleServerCmd = 1u << 7,       // server command handled by the module
    kHandleIgnore = 1u << 8,          // dropped
};

struct MsgCodeInfo {
    uint16_t code;
    MsgLink link;
    MsgRole role;
    uint16_t pair;  // the request's answer, or the answer's request; 0 for none
    MsgPeer from;
    MsgPeer to;
    uint16_t handlers;  // MsgHandler bits
};

// The entry of a code, or null for a code the library does not know.
const MsgCodeInfo *msg_code_find(int code);
// Every known code, in ascending order.
const MsgCodeInfo *msg_code_table(size_t *count);

// The module's own device-link codes, 92 to 109.
bool msg_is_module_code(int code);
// The eight requests the server sends (odd codes answered with code - 1).
bool msg_is_server_request(int code);
// The code that answers `request` on its link, or -1 when nothing answers it.
int msg_answer_code(int request);
// Cloud link direction rule: even codes go up, odd codes come down.
inline bool msg_cloud_may_send(int code) { return code >= 0 && (code % 2) == 0; }
inline bool msg_cloud_may_receive(int code) { return code >= 0 && (code % 2) == 1; }
// Answers from the cloud that the module consumes instead of passing to the MCU.
bool msg_answer_consumed_by_module(int code);

}  // namespace jyb
