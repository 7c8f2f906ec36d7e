// The vocabulary of a contact: the QSO fields, the operator's station texts and the macro sets.
#pragma once

#include <array>
#include <string_view>

namespace keyspark {

/// One field of the other station in the main window's QSO row.
struct QsoField {
  std::string_view key;
  std::string_view hint;         // grey text while the entry is empty
  std::string_view placeholder;
  std::string_view empty_value;  // what the placeholder gives for an empty entry
  int width;                     // entry width in characters
};

/// One of the operator's own station texts, kept in the settings record under `key`.
struct StationField {
  std::string_view key;
  std::string_view label;
  std::string_view placeholder;
  std::string_view example;
};

/// The twelve texts of a macro set, F1 first.
using MacroTexts = std::array<std::string_view, 12>;

inline constexpr std::array<QsoField, 4> QSO_FIELDS{{
    {"call", "call", "{CALL}", "", 12},
    {"rst", "RST (599)", "{RST}", "599", 9},
    {"name", "name (OM)", "{NAME}", "OM", 13},
    {"qth", "located", "{QTH}", "", 14},
}};

inline constexpr std::array<StationField, 7> STATION_FIELDS{{
    {"my_name", "My name:", "{MY_NAME}", "e.g. PETER"},
    {"my_qth", "My QTH:", "{MY_QTH}", "e.g. VIENNA"},
    {"my_country", "My country:", "{MY_COUNTRY}", "e.g. AUSTRIA"},
    {"my_antenna", "My antenna:", "{MY_ANTENNA}", "e.g. ANT DIPOLE"},
    {"my_rig", "My rig:", "{MY_RIG}", "e.g. RIG FTDX101MP"},
    // Power and weather have short placeholders of their own, not built from the key.
    {"my_power", "My power:", "{POWER}", "e.g. PWR 100W"},
    {"my_wx", "WX:", "{WX}", "e.g. WX SUNNY 15C"},
}};

inline constexpr MacroTexts DEFAULT_MACRO_NAMES{
    "CQ SHORT", "CQ LONG",   "ANSWER",      "QSO", "73",     "THX",
    "REPEAT",   "QSO SHORT", "MY CALLSIGN", "5NN", "RAPORT", "TU 73",
};

// N0CALL is plain text: operators put their own callsign there with the macro editor.
inline constexpr MacroTexts DEFAULT_MACROS{
    "CQ CQ DE N0CALL N0CALL PSE K ",
    "CQ CQ CQ DX DE N0CALL N0CALL N0CALL PSE K ",
    "{CALL} DE N0CALL PSE K ",
    "{CALL} DE N0CALL YR RST {RST} {RST} OP {MY_NAME} {MY_QTH} {MY_COUNTRY} =HW? ",
    "{CALL} DE N0CALL 73 GD DX {NAME} QSL VIA LOTW OR BUREAU N0CALL SK ",
    "{CALL} TU 5NN TNX TSQ 73 CIAO EE ",
    "{CALL} AGN PSE ",
    "{CALL} DE N0CALL YR GE OM =RST {RST} {RST} =OP {MY_NAME} TU CIAO TNX TSQ 73 ",
    "N0CALL ",
    "{CALL} 5NN 73 ",
    "{CALL} DE N0CALL {MY_ANTENNA} {MY_RIG} {POWER} HW? ",
    "{CALL} TU 5NN =GO=LUCK= 73 ",
};

/// Default macro sets of earlier versions; a stored set equal to one of them is replaced on load.
inline constexpr std::array<MacroTexts, 3> OLD_DEFAULT_MACROS{{
    {
        "CQ CQ DE N0CALL N0CALL PSE K ",
        "CQ CQ CQ DX DE N0CALL N0CALL N0CALL PSE K ",
        "{CALL} DE N0CALL PSE K ",
        "{CALL} DE N0CALL YR RST {STTX} {STTX} OP {NAME} {QTH} {COUNTRY} =HW? ",
        "{CALL} DE N0CALL 73 GD DX {NAME} QSL VIA LOTW OR BUREAU N0CALL SK ",
        "{CALL} TU 5NN TNX TSQ 73 CIAO EE ",
        "{CALL} AGN PSE ",
        "{CALL} DE N0CALL YR GE OM =RST {STTX} {STTX} =OP {NAME} TU CIAO TNX TSQ 73 ",
        "N0CALL ",
        "{CALL} 5NN 73 ",
        "{CALL} DE N0CALL {MY_ANTENNA} {MY_RIG} {POWER} HW? ",
        "{CALL} TU 5NN =GO=LUCK= 73 ",
    },
    {
        "CQ CQ CQ DE N0CALL N0CALL N0CALL K ",
        "DE N0CALL ",
        "TU UR RST 599 599 ",
        "NAME PETER PETER ",
        "QTH VIENNA VIENNA ",
        "<BK> ",
        "TNX FER QSO 73 <SK> ",
        "QRZ? ",
        "", "", "", "",
    },
    {
        "CQ CQ CQ DE N0CALL N0CALL N0CALL K ",
        "{CALL} DE N0CALL ",
        "TNX {NAME} UR RST 599 599 ",
        "NAME PETER PETER ",
        "QTH VIENNA VIENNA ",
        "<BK> ",
        "TNX FER QSO {NAME} 73 <SK> ",
        "QRZ? ",
        "", "", "", "",
    },
}};

/// The QSO field with this key, or null.
constexpr const QsoField* find_qso_field(std::string_view key) {
  for (const auto& f : QSO_FIELDS)
    if (f.key == key) return &f;
  return nullptr;
}

}  // namespace keyspark
