// Case-insensitive hash and equality live with the HTTP tables.
#pragma once

#include <dozi/hash_map.hpp>
