/*
 * Holds the single run context and driver settings, and resets both to their start-up defaults.
 */
#include "updater/run_context.h"

#include <cstring>

UpdateRunContext g_run;
UpdateDriverSettings g_settings;

void UPDTRunContextReset()
{
    memset(&g_run, 0, sizeof g_run);
    memcpy(g_run.volume_path, "/volume1", sizeof "/volume1");
    g_run.x86_platform = true;
    memset(&g_settings, 0, sizeof g_settings);
    g_settings.saved_cwd_fd = -1;
}
