// The session library: packet records, capture environment, session table,
// sessions and TCP reassembly.
#pragma once

#include "dssl/capenv.h"
#include "dssl/errors.h"
#include "dssl/packet.h"
#include "dssl/session.h"
#include "dssl/session_table.h"
#include "dssl/ssl_link.h"
