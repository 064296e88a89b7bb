/* The SSL/TLS decoder of the session library. */
#pragma once

#include "dssl/errors.h"
#include "dssl/ssl_certificate.h"
#include "dssl/ssl_ciphersuite.h"
#include "dssl/ssl_decoder.h"
#include "dssl/ssl_handshake.h"
#include "dssl/ssl_keys.h"
#include "dssl/ssl_record.h"
#include "dssl/ssl_session.h"
#include "dssl/ssl_tables.h"
