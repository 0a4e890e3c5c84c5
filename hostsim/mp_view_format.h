// Presenting the management processor's view: JSON (mp-view.json) and a
// readable table, card by card.
#ifndef ORVEK_HOSTSIM_MP_VIEW_FORMAT_H
#define ORVEK_HOSTSIM_MP_VIEW_FORMAT_H

#include <nlohmann/json.hpp>
#include <string>

#include "hostsim/region_decoder.h"

namespace hostsim {

// Keys keep the order of the regions' fields.
nlohmann::ordered_json mp_view_to_json(const MpView &view);

// The table: one block per physical card (bus, device), its sensors from
// the OCSD and its boot data and records from the OCBB.
std::string mp_view_table(const MpView &view);

// "0a:0b:0c:0d:0e:0f" for a MAC field whose two leading bytes are 0 (the
// packing the agent uses), all eight bytes otherwise; "-" when all zero.
std::string mac_field_text(const std::array<uint8_t, 8> &bytes);

}  // namespace hostsim

#endif
