// The device database: the persisted record (kept in flash by the store) and
// the volatile state, read and written by every task through DB_Get_* and
// DB_Set_*. Also raw access to the flash area of the device profile.
#pragma once
#include <stdint.h>

#include "jyb/jyb.h" /* DB_Get_DeviceFwVer, which the application reads too */

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { SERVER_SOCK_TYPE_TCP = 0, SERVER_SOCK_TYPE_UDP = 1 } server_sock_type_e;

typedef enum {
    SYS_STATE_IDLE = 0,
    SYS_STATE_NETCFG = 1, /* network configuration running */
    SYS_STATE_ROUTER_LINK = 2,
    SYS_STATE_TIME_ASYN = 3,
    SYS_STATE_LOGIN = 4,
    SYS_STATE_LOGIN_FAULT = 5,
    SYS_STATE_LINK = 6,
    SYS_STATE_LINK_FAULT = 7,
    SYS_STATE_NORMAL = 8
} sys_state_e;

typedef enum {
    LOG_LEVEL_ALL = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARN = 3,
    LOG_LEVEL_ERROR = 4
} log_level_e;

/* WifiStatus bits */
#define WIFI_STATUS_PROFILE_LOADED 0x08u
#define WIFI_STATUS_LOGGED_IN 0x10u
#define WIFI_STATUS_ROUTER_JOINED 0x20u
#define WIFI_STATUS_LINK_UP 0x40u
#define WIFI_STATUS_UPGRADING 0x80u /* an upgrade state is non-zero */

/* Flash layout: the profile area (two sectors) and the record's sector. */
#define DB_PROFILE_FLASH_ADDR 0xFB000u
#define DB_PROFILE_AREA_SIZE 0x2000u
#define DB_RECORD_FLASH_ADDR 0xFD000u

/* The persisted record, stored in flash byte for byte: packed, little-endian,
 * 260 bytes. Texts are NUL-terminated; bytes after the NUL keep old contents. */
typedef struct __attribute__((packed)) {
    uint8_t bindFlag;       /* 1 once bound to the cloud: only then is the record restored */
    char profileVer[4];     /* at most 3 characters */
    char fwVer[17];         /* at most 16 */
    char protVer[17];       /* at most 16 */
    char ssid[33];          /* at most 32 */
    char passwd[65];        /* at most 63 */
    char deviceId[35];      /* exactly 34 */
    char pinCope[33];       /* exactly 32 */
    char kxup[17];          /* exactly 16 */
    char loginHost[33];     /* 4 to 32 */
    uint16_t loginPort;     /* little-endian */
    uint8_t selfProcessMode;
    uint8_t logLevel;       /* log_level_e */
    uint8_t logSwitch;      /* 0 or 1 */
} romdata_t;

typedef romdata_t T_StoreDataBase;
typedef romdata_t *P_StoreDataBase;

/* The volatile state: zero at every boot. */
typedef struct {
    char linkHost[16];       /* 4 to 15 characters */
    uint16_t linkPort;
    uint8_t sock_type;       /* server_sock_type_e */
    uint8_t WifiStatus;      /* WIFI_STATUS_* bits */
    uint8_t systemState;     /* sys_state_e */
    uint8_t profileDnState;  /* 0 when idle */
    uint8_t logType;
    uint8_t modsOtaState;    /* 0 when idle */
    uint8_t OtaState;        /* 0 when idle */
} ramdata_t;

typedef struct {
    romdata_t romdata;
    ramdata_t ramdata;
} T_DataBase, *P_DataBase;

/* Text setters: copy Len bytes and a NUL; 0, or -1 (error 1) for a null
 * pointer or a length outside the field's bound, leaving the field as it was. */
int DB_Set_RouterSSID(uint8_t *pSSID, int len);           /* 0..32 */
int DB_Set_RouterPWD(uint8_t *pPwd, int len);             /* 0..63 */
int DB_Set_DeviceID(uint8_t *pDevID, int len);            /* 34 */
int DB_Set_PINCode(uint8_t *pPinCode, int len);           /* 32 */
int DB_Set_KXUP(uint8_t *pKxup, int len);                 /* 16 */
int DB_Set_DeviceFwVer(uint8_t *pDevVer, int Len);        /* 0..16, then requests a save */
int DB_Set_ProtocolVer(uint8_t *pVer, int Len);           /* 0..16 */
int DB_Set_ProfileVer(uint8_t *pProfileVer, int Len);     /* 0..3, then requests a save */

/* The texts in the record itself (not copies). */
char *DB_Get_RouterSSID(void);
char *DB_Get_RouterPWD(void);
char *DB_Get_DeviceID(void);
char *DB_Get_PINCode(void);
char *DB_Get_KXUP(void);
char *DB_Get_ProtocolVer(void);
char *DB_Get_ProfileVer(void);

/* Hosts shorter than 4 characters are ignored; longer than the field, logged and ignored. */
void DB_Set_LoginHost(const char *host); /* 4..32 */
void DB_Set_LinkHost(const char *host);  /* 4..15 */
char *DB_Get_LoginHost(void);
char *DB_Get_LinkHost(void);
void DB_Set_LoginPort(uint16_t port);
uint16_t DB_Get_LoginPort(void);
void DB_Set_LinkPort(uint16_t port);
uint16_t DB_Get_LinkPort(void);

void DB_Set_BindFlag(uint8_t flag);
uint8_t DB_Get_BindFlag(void);
void DB_Set_ServerSockType(server_sock_type_e type);
server_sock_type_e DB_Get_ServerSockType(void);
void DB_Set_systemState(sys_state_e state);
sys_state_e DB_Get_systemState(void);
void DB_Set_WifiStatus(uint8_t status); /* replaces the whole byte */
uint8_t DB_Get_WifiStatus(void);
void DB_Set_SelfProcessProfile(unsigned char mode);
unsigned char DB_Get_SelfProcessProfile(void);
void DB_Set_logLevel(unsigned char level); /* 1..4 kept, anything else stored as 0 */
unsigned char DB_Get_logLevel(void);
void DB_Set_logSwitch(unsigned char on);   /* non-zero stored as 1 */
unsigned char DB_Get_logSwitch(void);
void DB_Set_logType(unsigned char type);
unsigned char DB_Get_logType(void);

/* Upgrade states; each keeps WIFI_STATUS_UPGRADING equal to "any of the three is non-zero". */
void DB_Set_UpgradeProfileState(uint8_t state);
uint8_t DB_Get_UpgradeProfileState(void);
void DB_Set_modsOtaState(uint8_t state);
uint8_t DB_Get_modsOtaState(void);
void DB_Set_masterModOtaState(uint8_t state);
uint8_t DB_Get_masterModOtaState(void);

/* The database's address, viewed as the persisted record or as the whole database. */
P_StoreDataBase DB_Get_StoreHandle(void);
P_DataBase DB_Get_Handle(void);

/* Serial id number from a device id "0202...": hex digits 13 and 14; otherwise 1. */
uint8_t DB_Get_DevSerialIdNum(void);

/* Profile area access, offsets from DB_PROFILE_FLASH_ADDR. A write erases each
 * sector when the written range first covers its first byte (the profile is
 * written in increasing pieces from offset 0). 0, or -1 (error 1) for a null
 * buffer, -22 for a negative length, -75 for a range beyond the area, -70 when
 * the flash refused an erase or write (read: -1, error 1). */
int DB_Write_Profile(uint32_t Offset, uint8_t *pBuf, int Len);
int DB_Read_Profile(uint32_t Offset, uint8_t *pBuf, int Len);

/* Defaults of a device without a valid record: login host and port, versions. */
int DB_Initial(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void db_reset();
}  // namespace jyb
#endif
