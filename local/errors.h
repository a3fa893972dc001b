// Error codes of the request envelope and their messages.
#pragma once

enum ErrCode {
    ERR_MODULE_NOT_SUPPORT = -1,
    ERR_MEMBER_NOT_SUPPORT = -2,
    ERR_INVALID_ARGUMENT = -3,
    ERR_NO_MEMORY = -5,
    ERR_UNKNOWN = -7,
    ERR_NOT_BIND = -8,
    ERR_TABLE_FULL = -10,
    ERR_TIME_NOT_SYNC = -11,
    ERR_RULE_CONFLICT = -12,
    ERR_ALREADY_BIND = -13,
    ERR_ENTRY_NOT_EXIST = -14,
    ERR_CONNECT_SERVER = -21,
    ERR_INVALID_DEVICE = -22,
    ERR_NO_REPLY = -24,
    ERR_CLOUD = -30,
    ERR_STRING_TOO_LONG = -41,
    ERR_IN_USE = -44,
    ERR_LOCAL_ONLY = -45,
    ERR_OVERHEAT = -46,
    ERR_DNS_FAIL = -47,
    ERR_TCP_CONNECT = -48,
};

// Message of a known code, or nullptr (0 and unknown codes have none).
const char* err_msg(int code);
