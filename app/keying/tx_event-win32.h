// Windows only: the named transmit event under any name, so that tests can watch one of their own.
#pragma once

#include <memory>
#include <string>

#include "tx_event.h"

namespace keyspark {

/// The name a companion program (Skyglass) opens: session-local.
inline constexpr wchar_t TX_EVENT_NAME[] = L"Local\\N0CALL.CW.Transmitting";

/// A manual-reset named event, created not signalled; a no-op TxEvent when it cannot be created.
std::unique_ptr<TxEvent> make_named_tx_event(const std::wstring& name);

}  // namespace keyspark
