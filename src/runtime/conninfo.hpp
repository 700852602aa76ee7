// Host connection information: the record describing this host (name, address, network
// interface, hardware address, operating system) that channels send to the server at log-on
// and that statistics publish.
#ifndef FERRYBOX_RUNTIME_CONNINFO_HPP
#define FERRYBOX_RUNTIME_CONNINFO_HPP

#include "messages/miob.hpp"

// Fixed-size text fields, each NUL-terminated (longer values are cut).
typedef struct connectionInfoStruct {
  char hostName[128];
  char hostIP[32];
  char MACaddress[64];
  char OSArch[64];
  char OSName[256];
  char OSVersion[256];
  char nicInterfaceName[128];
} ConnectionInfoStruct;

// Fills *connectionInfo (every field is overwritten):
//   MACaddress   "00:00:00:00:00:00" unless the interface's hardware address can be read
//                ("%02X:%02X:%02X:%02X:%02X:%02X");
//   hostIP       the IPv4 address of the first interface that is up, is not a loopback
//                interface and has an IPv4 address; without such an interface, the local host
//                name's IPv4 address (getlocalhostaddr);
//   hostName     the local host name (getlocalhostname);
//   nicInterfaceName  that interface's name, else "eth0" (and "eth1" when the hardware
//                address of the first choice cannot be read);
//   OSName, OSVersion, OSArch  the system's name, version text and machine (uname).
// Each failing step writes one line through miob->traceRtn (when miob and the routine are
// given) and the collection goes on. Returns 1, or 0 when no IPv4 address could be found (also
// for a null connectionInfo). Uses the name service's host-name routine and look-ups; may be
// called from any thread.
int getConnectionInfoPrivateImpl(ConnectionInfoStruct* connectionInfo, MIOB* miob);

#endif  // FERRYBOX_RUNTIME_CONNINFO_HPP
