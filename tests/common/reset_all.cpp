#include "reset_all.h"

#include "cloud/net_link.h"
#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "connection/ap_config.h"
#include "connection/auth.h"
#include "connection/connection.h"
#include "connection/internal/ntp.h"
#include "connection/internal/smart_config.h"
#include "core/error.h"
#include "hal/bsp.h"
#include "hal/socket.h"
#include "hal/wifi.h"
#include "host/board_ctl.h"
#include "host/flash_ctl.h"
#include "host/net_ctl.h"
#include "host/ota_ctl.h"
#include "host/wifi_ctl.h"
#include "profile/profile.h"
#include "profile/profile_upgrade.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "serial/com_input.h"
#include "service/http_client.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "service/service_active.h"
#include "storage/db.h"
#include "storage/store.h"

namespace jyb_test {

// Start order: the system layer and Wi-Fi; the manager's configuration
// (record and profile restored); "Transfer" (UART input, cloud link);
// "DsCtrl" (queues, receive reassembly); then, at run time, network setup
// (provisioning steps with their configuration server, login, network time)
// with the session it opens, and the service loop with the three upgrades
// and their downloads.
void reset_all() {
    // Run time, last started first: the upgrades end their own downloads
    // before the download client drops what is left.
    jyb::mod_ota_reset();
    jyb::profile_upgrade_reset();
    jyb::ota_reset();
    jyb::http_client_reset();
    jyb::service_active_reset();
    jyb::session_reset();
    jyb::ntp_reset();
    jyb::connection_auth_reset();
    jyb::smart_config_reset();
    jyb::ap_config_reset();
    jyb::tcp_server_reset();
    jyb::connection_reset();
    // The tasks' configuration, in the reverse of the task table.
    jyb::net_unpack_reset();
    jyb::ds_ctrl_reset();
    jyb::net_link_reset();
    jyb::com_input_reset();
    jyb::profile_list_reset();
    jyb::store_reset();
    jyb::db_reset();
    jyb::manager_reset();
    // Opened before the tasks.
    jyb::wifi_reset();
    jyb::bsp_reset();
    jyb::error_reset();

    // The host port's test controls.
    jyb_host_net_fail(nullptr, 0, 0);
    jyb_host_net_next_connect_takes(0);
    jyb_host_net_reset_aliases();
    jyb_host_net_hold_io(0);
    jyb_host_net_peer_clear();
    jyb_host_wifi_reset();
    jyb_host_ota_reset();
    jyb_host_flash_close();
    jyb_host_board_reset_state();
}

}  // namespace jyb_test
