// Stand-in of the installation environment's "J30DisableNCQ.sh", which turns
// off native command queuing on the disks. Does nothing but what the
// controls say (common controls only); installed at
// /usr/vexa/etc/rc.d/J30DisableNCQ.sh.
#include "sim/in_appliance/standins/standin_runtime.h"

int main(int argc, char** argv)
{
    standin::Call call("J30DisableNCQ.sh", argc, argv);
    call.print_configured_output();
    return call.normal_status();
}
