// SPDX-License-Identifier: MIT
// The connection's set-up (the options checked, the outbox, the client and
// its TLS) and the words for a connection that fails.
#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef VELDRANO_MQTT_OPENSSL
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

#include "tools/errors.h"
#include "tools/outputs/mqtt_connection.h"

namespace tool {

namespace {

void init_library()
{
    static const int once = [] { return mosquitto_lib_init(); }();
    (void)once;
}

}  // namespace

bool MqttConnection::check_options(Credentials& cred)
{
    const MqttOptions& opt = opt_;
    const bool has_cred = !opt.auth_file.empty();
    if (has_cred) {
        bool world = false;
        cred = read_credentials(opt.auth_file, world);
        if (world)
            log_line(LogLevel::kWarning,
                     "warning: " + opt.auth_file +
                         ": the file's group or others may read the MQTT credentials (chmod 600)");
        if (!broker_.tls && !opt.insecure)
            log_line(LogLevel::kWarning,
                     "warning: --mqtt-auth over mqtt://: the password goes to "
                     "the broker in the clear (mqtts://, or --mqtt-insecure to go on "
                     "without this warning)");
    }
    if (broker_.tls && !opt.cafile.empty() && ::access(opt.cafile.c_str(), R_OK) != 0)
        throw BadInput(opt.cafile + ": cannot read the CA certificate");
    if (!broker_.tls && !opt.cafile.empty())
        throw BadInput("--mqtt-cafile: the broker URL is not mqtts://");
    if (opt.control && (!broker_.tls || !has_cred)) {
        if (!opt.insecure)
            throw BadInput("--mqtt-control needs mqtts:// and --mqtt-auth (or --mqtt-insecure)");
        log_line(LogLevel::kWarning,
                 std::string("warning: --mqtt-insecure: control requests are taken ") +
                     (broker_.tls ? "" : "over plain text ") +
                     (has_cred ? "" : "from a broker session without credentials"));
    }
    return has_cred;
}

void MqttConnection::make_outbox()
{
    if (!db_.empty()) {
        box_ = std::make_unique<SqliteOutbox>(db_);
        return;
    }
    auto memory = std::make_unique<MemoryOutbox>(opt_.memory_backlog);
    memory_ = memory.get();
    box_ = std::move(memory);
    log_line(LogLevel::kWarning,
             "mqtt: no history (--no-db): up to " + std::to_string(opt_.memory_backlog) +
                 " records are held in memory while the broker is away; a longer outage "
                 "loses records");
}

void MqttConnection::set_up_client(bool has_cred, const Credentials& cred)
{
    init_library();
    const std::string id =
        opt_.client_id.empty()
            ? "veldrano-host-" + mqtt_level(mqtt_host_name()) + "-" + std::to_string(::getpid())
            : opt_.client_id;
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mqtt: cannot create the client");
    mosquitto_connect_callback_set(mosq_, &MqttConnection::on_connect_cb);
    mosquitto_disconnect_callback_set(mosq_, &MqttConnection::on_disconnect_cb);
    mosquitto_publish_callback_set(mosq_, &MqttConnection::on_publish_cb);
    if (control_ != nullptr) mosquitto_message_callback_set(mosq_, &MqttConnection::on_message_cb);
    mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(kWindow));
    mosquitto_log_callback_set(mosq_, &MqttConnection::on_log_cb);
    // MQTT 5: a subscription that keeps the retain flag of what it delivers,
    // so that a retained control request is known also when it comes live.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (has_cred) mosquitto_username_pw_set(mosq_, cred.user.c_str(), cred.password.c_str());
    if (broker_.tls) set_up_tls();
    const std::string will = topics_.prefix() + "/status";
    mosquitto_will_set(mosq_, will.c_str(), 7, "offline", 1, true);
}

void MqttConnection::set_up_tls()
{
#ifdef VELDRANO_MQTT_OPENSSL
    // libmosquitto sets the context up as its own; the certificate is
    // checked by OpenSSL, host name or address included, and its reason
    // for a refusal kept to be said.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) throw std::runtime_error("mqtt: cannot make the TLS context");
    SSL_CTX_set_cert_verify_callback(
        ctx, [](X509_STORE_CTX* store, void* self) { return verify_cb(store, self); }, this);
    mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, ctx);
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1);
    SSL_CTX_free(ctx);  // libmosquitto holds its own reference
#endif
    const char* cafile = opt_.cafile.empty() ? nullptr : opt_.cafile.c_str();
    const char* capath = cafile == nullptr ? "/etc/ssl/certs" : nullptr;
    if (mosquitto_tls_set(mosq_, cafile, capath, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
        throw BadInput("--mqtt-cafile: the TLS set-up was refused");
}

void MqttConnection::unreachable(int rc)
{
    failed("cannot reach " + broker_.host + ":" + std::to_string(broker_.port) + ": " +
           (rc == MOSQ_ERR_EAI ? "no such host" : std::strerror(errno)));
}

void MqttConnection::failed(const std::string& why)
{
    last_failure_ = why;
    if (why == failure_) return;
    failure_ = why;
    ++failures_;
    say(why + "; records wait", LogLevel::kWarning);
}
void MqttConnection::tls_failed()
{
    std::string why = "TLS: ";
#ifdef VELDRANO_MQTT_OPENSSL
    if (verify_error_ != 0) {
        why += std::string("the broker's certificate is refused: ") +
               X509_verify_cert_error_string(verify_error_);
        if (verify_error_ == X509_V_ERR_HOSTNAME_MISMATCH ||
            verify_error_ == X509_V_ERR_IP_ADDRESS_MISMATCH)
            why += " (it is not for " + broker_.host + ")";
        else if (verify_error_ != X509_V_ERR_CERT_HAS_EXPIRED &&
                 verify_error_ != X509_V_ERR_CERT_NOT_YET_VALID)
            why += " (not signed by a CA of " +
                   (opt_.cafile.empty() ? std::string("the system") : opt_.cafile) + ")";
    }
#endif
    if (why.size() == 5) {
        why += tls_error_.empty() ? "the handshake failed" : tls_error_;
        if (tls_error_.find("eof") != std::string::npos ||
            tls_error_.find("wrong version") != std::string::npos ||
            tls_error_.find("packet length") != std::string::npos)
            why += " (is " + std::to_string(broker_.port) + " a plain MQTT port? mqtt://)";
    }
    verify_error_ = 0;
    tls_error_.clear();
    failed(why);
}
int MqttConnection::verify_cb(void* store, void* self)
{
#ifdef VELDRANO_MQTT_OPENSSL
    auto* ctx = static_cast<X509_STORE_CTX*>(store);
    auto* link = static_cast<MqttConnection*>(self);
    // OpenSSL's own chain and name checks; libmosquitto's callback is not
    // needed for them.
    X509_STORE_CTX_set_verify_cb(ctx, [](int ok, X509_STORE_CTX*) { return ok; });
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, link->broker_.host.c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(param, link->broker_.host.c_str(), 0);
    const int ok = X509_verify_cert(ctx);
    link->verify_error_ = ok == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
    return ok;
#else
    (void)store;
    (void)self;
    return 0;
#endif
}
void MqttConnection::on_log_cb(mosquitto*, void* self, int level, const char* text)
{
    // libmosquitto's words on a TLS failure, kept for the line that says it.
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    auto* link = static_cast<MqttConnection*>(self);
    std::string t = text;
    const auto lib = t.find("routines::");
    if (lib != std::string::npos) t = t.substr(lib + 10);
    link->tls_error_ = t;
}
}  // namespace tool
