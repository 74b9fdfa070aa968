#include "util/uuid.h"

#include <uuid/uuid.h>

namespace agent::util {

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];  // 36 characters and the terminating zero uuid_unparse writes
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace agent::util
