#include "dssl/errors.h"
#include "dssl/ssl_link.h"

int ssl_detect_client_hello_version(const u_char* data, uint32_t len, uint16_t* version) {
    if (!data || !version) return DSSL_E_INVALID_PARAMETER;
    if (len > 0 && (data[0] & 0x80)) {
        // SSL 2.0 record header: CLIENT-HELLO is message type 1.
        if (len > 4 && data[2] == 1) {
            *version = static_cast<uint16_t>((data[3] << 8) | data[4]);
            return 0;
        }
        return DSSL_E_SSL_NON_SSL_TRAFFIC;
    }
    if (len > 11 && data[0] == 22 && data[1] == 3 && data[5] == 1) {
        *version = static_cast<uint16_t>((data[9] << 8) | data[10]);
        return 0;
    }
    return DSSL_E_SSL_NON_SSL_TRAFFIC;
}
