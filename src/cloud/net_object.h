// Text builder for cloud frames: "QMZ", one JSON object, "\r\n", appended piece
// by piece into one fixed buffer. Nothing is escaped; values go out as given.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One frame under construction. buf holds buf_size bytes, of which the first
 * buf_len are written (0 <= buf_len <= buf_size); the text is not terminated. */
typedef struct {
    char *buf;
    int16_t buf_size;
    int16_t buf_len;
} T_Object;

/* How set_objs writes a value. */
typedef enum {
    OBJ_TYPE_INT = 0,      /* int32_t *, bare decimal */
    OBJ_TYPE_UINT = 1,     /* uint32_t *, bare decimal */
    OBJ_TYPE_INT2STR = 2,  /* int32_t *, decimal in double quotes */
    OBJ_TYPE_BOOL = 3,     /* text, as is */
    OBJ_TYPE_NULL = 4,     /* text, as is */
    OBJ_TYPE_STRING = 5,   /* text in double quotes; as is when it starts with '[' or '{' */
} obj_type_e;

/* A builder of max_size bytes (1 to 32767), or null for a size outside that
 * range or when the heap is short (logged). */
T_Object *Object_init(int max_size);
/* Frees the buffer and the record; null is ignored. */
void Object_deinit(T_Object *obj);

/* Where the next append goes (null for a null builder). A caller writing there
 * directly keeps within buf_size - buf_len bytes and then accounts for them with
 * set_cur_obj_buf: 0, or -1 for a null builder, a negative len or a len beyond
 * the free room (logged, buf_len unchanged). */
char *get_cur_obj_buf(T_Object *obj);
int set_cur_obj_buf(T_Object *obj, int len);

/* Fixed pieces: 0, or -1 with nothing written for a null builder or a piece
 * that does not fit (logged "[OBJ LEN] ..."). A piece may fill the buffer exactly. */
int set_pkg_start(T_Object *obj);  /* "QMZ" */
int set_pkg_end(T_Object *obj);    /* "\r\n" */
int set_symbol(T_Object *obj, char symbol);
int set_obj_start(T_Object *obj);       /* { */
int set_obj_end(T_Object *obj);         /* } */
int set_struct_start(T_Object *obj);    /* [ */
int set_struct_end(T_Object *obj);      /* ] */
int set_comma(T_Object *obj);           /* , */
int set_quotation_mark(T_Object *obj);  /* " */

/* Appends "name": and the value in the form type selects. A null value writes
 * the key and colon alone (0), for the caller to complete with a nested object,
 * an array or raw text. -1 for a null builder or name, an unknown type (nothing
 * written), or when the key or the value does not fit (logged). When only the
 * value fails, the key stays written: the caller abandons the whole builder. */
int set_objs(T_Object *obj, const char *name, void *value, obj_type_e type);

/* Members with a fixed key; each returns what set_objs returns. */
int set_obj_code(T_Object *obj, int code);
int set_obj_sequence(T_Object *obj, int seq);
int set_obj_deviceId(T_Object *obj, const char *devid);
int set_obj_errorCode(T_Object *obj, const char *errorCode);
int set_obj_errorInfo(T_Object *obj, const char *errorInfo);
int set_obj_traceId(T_Object *obj, const char *traceid);
int set_obj_firm(T_Object *obj, const char *firm);
/* The station MAC / joined access point's BSSID as 12 lower-case hex digits;
 * -1 with nothing written when the radio cannot tell. */
int set_obj_devMac(T_Object *obj);
int set_obj_parentDevMac(T_Object *obj);
/* The local IPv4 address, dotted, first octet in the least significant byte. */
int set_obj_ip(T_Object *obj);
int set_obj_devKXUP(T_Object *obj, const char *devkxup);
int set_obj_PardevMac(T_Object *obj, const char *padevmac);
int set_obj_rptType(T_Object *obj, int rptType);
int set_obj_type(T_Object *obj, const char *Type);
/* 4 ERROR, 3 WARN, 2 INFO, 1 DEBUG, anything else ALL. */
int set_obj_logLevel(T_Object *obj, int level);
int set_obj_message(T_Object *obj, const char *message);
int set_obj_timestamp(T_Object *obj, uint32_t timestamp); /* key "time" */
int set_obj_errorTime(T_Object *obj, uint32_t errorTime);
int set_obj_alarmTime(T_Object *obj, uint32_t alarmTime);
int set_obj_serialId(T_Object *obj, int serialId);
int set_obj_token(T_Object *obj, const char *token);
int set_obj_model(T_Object *obj, const char *model);
int set_obj_modules(T_Object *obj, const char *module);
int set_obj_moduleName(T_Object *obj, const char *moduleName);
int set_obj_version(T_Object *obj, const char *ver);
int set_obj_curVersion(T_Object *obj, const char *curver);
int set_obj_name(T_Object *obj, const char *name);
int set_obj_dev_version(T_Object *obj, const char *ver);
int set_obj_profileversion(T_Object *obj, const char *ver);
int set_obj_result(T_Object *obj, int result);
int set_obj_status(T_Object *obj, const char *sta);

/* Console dumps for diagnostics. objs_show prints the length and the written
 * text; json_show_by_len prints len characters with a line break after each
 * bracket or comma and before a closing brace, under one hold of the console. */
void objs_show(T_Object *obj);
void json_show_by_len(const char *json, int len);

#ifdef __cplusplus
}

namespace jyb {

// The formatting halves of set_obj_devMac / set_obj_parentDevMac / set_obj_ip,
// apart from the radio queries.
int set_obj_mac_text(T_Object *obj, const char *key, const uint8_t mac[6]);
int set_obj_ip_text(T_Object *obj, uint32_t ip);

}  // namespace jyb
#endif
