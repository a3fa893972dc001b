// Messages of the request envelope's error codes.
#include "local/errors.h"

namespace {

// One table row that pairs an envelope error code with the fixed message text reported for it.
struct ErrText {
    int code;
    const char* msg;
};

// Rows may sit in any order, since lookup scans the whole table; a code listed twice would only
// ever yield its first message.
const ErrText kErrTexts[] = {
    {ERR_MODULE_NOT_SUPPORT, "module not support"},
    {ERR_MEMBER_NOT_SUPPORT, "member not support"},
    {ERR_INVALID_ARGUMENT, "invalid argument"},
    {ERR_NO_MEMORY, "not enough memory"},
    {ERR_UNKNOWN, "unknown error"},
    {ERR_NOT_BIND, "not bind yet"},
    {ERR_TABLE_FULL, "table is full"},
    {ERR_TIME_NOT_SYNC, "time not sync"},
    {ERR_RULE_CONFLICT, "rule is conflict"},
    {ERR_ALREADY_BIND, "already bind"},
    {ERR_ENTRY_NOT_EXIST, "entry not exist"},
    {ERR_CONNECT_SERVER, "can not connect to the server"},
    {ERR_INVALID_DEVICE, "invalid device"},
    {ERR_NO_REPLY, "no reply from server"},
    {ERR_CLOUD, "cloud error"},
    {ERR_STRING_TOO_LONG, "string is too long"},
    {ERR_IN_USE, "In use by other client"},
    {ERR_LOCAL_ONLY, "This method is allowed local only"},
    {ERR_OVERHEAT, "Overheat protection"},
    {ERR_DNS_FAIL, "DNS fail"},
    {ERR_TCP_CONNECT, "TCP connect fail"},
};

}  // namespace

// Scans linearly and returns the first matching message; -4, 0 or any unlisted code finds no row
// and gets nullptr.
const char* err_msg(int code) {
    for (const ErrText& e : kErrTexts) {
        if (e.code == code) return e.msg;
    }
    return nullptr;
}
