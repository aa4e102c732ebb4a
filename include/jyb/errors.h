/* Error numbers of the library. Functions return 0 on success and the negated
 * number on failure; JYB_GetLastError() returns the number of the last call
 * that set it (0 after success). */
#ifndef JYB_ERRORS_H
#define JYB_ERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    JYB_OK = 0,
    JYB_EFAIL = 1,         /* general failure */
    JYB_ENOFRAME = 8,      /* no frame header, or invalid JSON */
    JYB_EAGAIN = 11,       /* no data yet */
    JYB_EREFUSED = 13,     /* refused */
    JYB_EBADURL = 14,      /* malformed URL */
    JYB_EBUSY = 16,        /* busy */
    JYB_EDEVID = 19,       /* device id missing or mismatched */
    JYB_EINVAL = 22,       /* invalid argument */
    JYB_ENOMEM = 28,       /* heap allocation failed */
    JYB_ENOSYS = 38,       /* unsupported request */
    JYB_ENOATTR = 42,      /* attribute not in the profile */
    JYB_ESHORT = 53,       /* record too short */
    JYB_ESEQ = 56,         /* sequence check failed */
    JYB_ENODATA = 61,      /* no data */
    JYB_ETIMEOUT = 62,     /* time-out */
    JYB_ENOTFOUND = 63,    /* not found */
    JYB_EWRITE = 70,       /* write failed */
    JYB_EVALUE = 71,       /* missing or unacceptable value */
    JYB_EPROFILE = 74,     /* record does not match the profile */
    JYB_ETOOLONG = 75,     /* too long, or buffer full */
    JYB_EBADREC = 84,      /* malformed record */
    JYB_EPROTO = 93,       /* unsupported protocol feature */
    JYB_ECONN = 101,       /* connection failed */
    JYB_ENOSPACE = 105     /* output buffer too small */
};

/* The error indicator. */
int JYB_GetLastError(void);

#ifdef __cplusplus
}
#endif

#endif
