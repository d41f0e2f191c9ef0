// mur_module_switch.1: the agent's module-switch plug-in.
//
// Exports the data symbol g_ms_conf. Readers never keep a copy: they read the
// fields afresh through the symbol's address on every use, since the switch
// plug-in rewrites the record when its configuration changes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../kiv_api.h"

typedef struct ms_conf {
  uint8_t reserved0[24];
  uint32_t ms_set;          // 0 selects the first switch set, any other value the second
  uint16_t ms_valid;        // 0: no switch values held, every switch counts as on
  uint8_t reserved1[34];
  int16_t etw_switch_a;     // ETW process-event switch of the first set
  uint8_t reserved2[40];
  int16_t etw_switch_b;     // ETW process-event switch of the second set
  uint8_t reserved3[20];
} ms_conf;

#ifdef __cplusplus
static_assert(offsetof(ms_conf, ms_set) == 24, "ms_set offset");
static_assert(offsetof(ms_conf, ms_valid) == 28, "ms_valid offset");
static_assert(offsetof(ms_conf, etw_switch_a) == 64, "etw_switch_a offset");
static_assert(offsetof(ms_conf, etw_switch_b) == 106, "etw_switch_b offset");
static_assert(sizeof(ms_conf) == 128, "ms_conf size");
#endif

#define MS_CONF_SYMBOL "g_ms_conf"

#if defined(MUR_MODULE_SWITCH_BUILD)
KIV_BEGIN_DECLS
extern KIV_EXPORT ms_conf g_ms_conf;
KIV_END_DECLS
#endif
