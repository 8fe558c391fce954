// Built only by the layering test, which expects it to fail: the byte
// streams are below the session and cannot see its headers.
#include "xmpp/session.h"
