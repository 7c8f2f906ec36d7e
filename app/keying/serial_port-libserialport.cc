// Serial ports through libserialport.
#include <libserialport.h>

#include "exclusive_tty.h"
#include "serial_port.h"

namespace keyspark {

namespace {

std::string sp_error_text(sp_return r) {
  switch (r) {
    case SP_ERR_ARG:
      return "Invalid argument";
    case SP_ERR_MEM:
      return "Out of memory";
    case SP_ERR_SUPP:
      return "Operation not supported";
    default: {
      char* msg = sp_last_error_message();
      std::string text = msg ? msg : "Unknown error";
      sp_free_error_message(msg);
      return text;
    }
  }
}

/// A failed open with the library's message and, for a system failure, the system's error; the
/// error is read first, before anything else can overwrite it.
PortOpenResult open_failure(sp_return r) {
  const std::error_code cause =
      r == SP_ERR_FAIL ? std::error_code(sp_last_error_code(), std::system_category()) : std::error_code();
  return PortOpenResult(Failure{sp_error_text(r)}, cause);
}

void check(sp_return r) {
  if (r < 0) throw PortError(sp_error_text(r));
}

/// A port opened by libserialport.
class LibSerialPort : public SerialPort {
 public:
  explicit LibSerialPort(sp_port* p) : p_(p) {}
  ~LibSerialPort() override { close(); }
  void set_rts(bool level) override { check(p_ ? sp_set_rts(p_, level ? SP_RTS_ON : SP_RTS_OFF) : SP_ERR_ARG); }
  void set_dtr(bool level) override { check(p_ ? sp_set_dtr(p_, level ? SP_DTR_ON : SP_DTR_OFF) : SP_ERR_ARG); }
  // Reading the modem status fails like a switch once the adapter has gone.
  void probe() override {
    sp_signal signals{};
    check(p_ ? sp_get_signals(p_, &signals) : SP_ERR_ARG);
  }
  void close() noexcept override {
    if (!p_) return;
    sp_close(p_);
    sp_free_port(p_);
    p_ = nullptr;
  }

 private:
  sp_port* p_;
};

}  // namespace

std::vector<PortInfo> list_ports() {
  std::vector<PortInfo> out;
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) return out;
  for (sp_port** p = list; *p; ++p) {
    const char* name = sp_get_port_name(*p);
    const char* desc = sp_get_port_description(*p);
    out.push_back({name ? name : "", desc ? desc : ""});
  }
  sp_free_port_list(list);
  sort_ports_natural(out);
  return out;
}

PortOpenResult open_port(const std::string& name, bool rts, bool dtr) {
  sp_port* p = nullptr;
  sp_return r = sp_get_port_by_name(name.c_str(), &p);
  // The library refuses an unknown device as a bad argument, without a system message.
  if (r == SP_ERR_ARG) return Failure{"No such serial port: " + name};
  if (r != SP_OK) return open_failure(r);
  r = sp_open(p, SP_MODE_READ_WRITE);
  if (r != SP_OK) {
    PortOpenResult failed = open_failure(r);
    sp_free_port(p);
    // Refused by another program's exclusive mode.
    if (failed.cause() == std::errc::device_or_resource_busy) {
      return PortOpenResult(Failure{port_in_use_text(name)}, failed.cause());
    }
    return failed;
  }
  // Opening a tty raises RTS and DTR; set the wanted levels at once, before anyone can key.
  auto port = std::make_shared<LibSerialPort>(p);
  int fd = -1;
  if (sp_get_port_handle(p, &fd) == SP_OK) {
    if (const std::optional<std::error_code> refused = claim_tty(fd)) {
      port->close();
      if (*refused == std::errc::device_or_resource_busy) return PortOpenResult(Failure{port_in_use_text(name)}, *refused);
      return PortOpenResult(Failure{refused->message()}, *refused);
    }
  }
  sp_port_config* cfg = nullptr;
  r = sp_new_config(&cfg);
  if (r == SP_OK) {
    sp_set_config_baudrate(cfg, 9600);
    sp_set_config_rts(cfg, rts ? SP_RTS_ON : SP_RTS_OFF);
    sp_set_config_cts(cfg, SP_CTS_IGNORE);
    sp_set_config_dtr(cfg, dtr ? SP_DTR_ON : SP_DTR_OFF);
    sp_set_config_dsr(cfg, SP_DSR_IGNORE);
    sp_set_config_xon_xoff(cfg, SP_XONXOFF_DISABLED);
    r = sp_set_config(p, cfg);
    sp_free_config(cfg);
  }
  if (r != SP_OK) return open_failure(r);  // the port closes with `port`
  return std::shared_ptr<SerialPort>(port);
}

}  // namespace keyspark
