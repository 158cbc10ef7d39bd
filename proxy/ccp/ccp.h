// The control-plane connectivity objects that start-up builds and the
// configuration manager, the command interfaces and the health metrics call:
// the controller connectors (behind zyn::mpa::ControllerConnector), the handshake
// clients and manager, the alarm reporters, the connection-expiry scheduler
// and the CCP-session store client of the local configuration database.
// Each has a header of its own, included here; the ones that call the
// configuration manager are defined in proxy/control_plane/.
#pragma once

#include "proxy/ccp/cavedb_client.h"
#include "proxy/ccp/ccp_connection.h"
#include "proxy/ccp/ccp_connection_v2.h"
#include "proxy/ccp/ccp_lcp_alarm_reporter.h"
#include "proxy/ccp/cert_key_expiry_alarm_reporter.h"
#include "proxy/ccp/connection_expiry_scheduler.h"
#include "proxy/ccp/connection_listener.h"
#include "proxy/ccp/handshake_client.h"
#include "proxy/ccp/handshake_client_v2.h"
#include "proxy/ccp/handshake_manager.h"
