// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "host/api/serial_device.h"

namespace minimal_host {

/** The bytes of the last SendSP call, kept so that a host program can look
 *  at what a plug-in handed over. */
HOST_API std::vector<unsigned char> last_sp();
HOST_API int last_sp_type();

/** A host program's own view of the services a device calls: each stub
 *  passes its call on here, on the thread that made it. The defaults do
 *  nothing, as the stubs do. */
class HOST_API Services {
public:
    virtual ~Services();
    virtual void send_sp(SMDVDevice& dev, int data_type, const unsigned char* data,
                         unsigned int len);
    virtual void reset(SMDSPDevice& dev);
    /** One boolean alarm point, with the seven arguments the device passed. */
    virtual void check_threshold_bool(SMDVDevice& dev, int level, const std::string& key,
                                      const std::string& alarm_id, const std::string& text,
                                      const std::string& detail, bool active, unsigned short index);
    virtual bool do_batch_check_threshold(SMDVDevice& dev, const std::vector<rule_value>& rules);
    virtual void save_history(SMDVDevice& dev, const unsigned char* data, unsigned int len);
    virtual void check_ao_report(SMDVDevice& dev, const std::string& signal_id, float value);
    /** The 7-byte stamp get_ttime makes of t: zeros by default, as the stub's. */
    virtual ttime get_ttime(boost::posix_time::ptime t);
};

/** Passes the stubs' calls to services from now on; nullptr for none. Set
 *  while no device runs. */
HOST_API void use_services(Services* services);

}  // namespace minimal_host
