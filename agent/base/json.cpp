// JSON item makers over cJSON. The items come from cJSON's own allocator, so
// the container that later holds them (the owner) frees them with the rest;
// the owner is therefore not needed to make them.
#include "kivbase.h"

KIV_EXTERN_C cJSON* cJSON_CreateString2(const char* text, void* /*owner*/) {
  if (text == nullptr) return nullptr;
  return cJSON_CreateString(text);
}

KIV_EXTERN_C cJSON* cJSON_CreateNumber2(double number, void* /*owner*/) { return cJSON_CreateNumber(number); }
