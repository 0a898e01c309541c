/* A stand-in for the TimescaleDB extension in the tests: a loadable module that defines the three
   timescaledb.* settings the Database's configuration sets, and nothing else. */
#include "postgres.h"

#include "fmgr.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

void _PG_init(void);

static char *license_setting = NULL;
static int telemetry_setting = 0;
static int background_workers_setting = 16;

static const struct config_enum_entry telemetry_levels[] = {
    {"off", 0, false},
    {"basic", 1, false},
    {NULL, 0, false},
};

void _PG_init(void) {
  DefineCustomStringVariable("timescaledb.license", "License of the extension (stand-in)", NULL, &license_setting,
                             "timescale", PGC_SUSET, 0, NULL, NULL, NULL);
  DefineCustomEnumVariable("timescaledb.telemetry_level", "Telemetry level (stand-in)", NULL, &telemetry_setting, 1,
                           telemetry_levels, PGC_USERSET, 0, NULL, NULL, NULL);
  DefineCustomIntVariable("timescaledb.max_background_workers", "Background workers (stand-in)", NULL,
                          &background_workers_setting, 16, 0, 1000, PGC_POSTMASTER, 0, NULL, NULL, NULL);
  MarkGUCPrefixReserved("timescaledb");
}
