// Timed scenario events: what each action changes on the host.
#include "hostsim/host_model.h"
#include "hostsim/host_state.h"

namespace hostsim {

namespace {

// Builds a change of kind Card that carries only the card's index, and hands it to host.notify.
// apply_event calls it once, at the end, for each card action it recognized.
void card_changed(Host &host, int card) {
    HostChange change;
    change.kind = HostChange::Kind::Card;
    change.card = card;
    host.notify(change);
}

}  // namespace

// Runs one timed event against the host while holding the host's state mutex for the whole event.
// Host-wide actions (driver load and unload, faults, memory writes) return early, before any card
// lookup. Every other action names a card by its name. An action that is not recognized changes
// nothing and sends no notification.
void apply_event(Host &host, const EventSpec &e) {
    std::lock_guard<std::recursive_mutex> lock(host.state_mutex());
    if (e.action == "load_driver" || e.action == "unload_driver") {
        host.set_driver_loaded(e.driver, e.action == "load_driver");
        return;
    }
    if (e.action == "reload_driver") {
        // Out and in again at the same host time: the load restarts the counters.
        host.set_driver_loaded(e.driver, false);
        host.set_driver_loaded(e.driver, true);
        return;
    }
    if (e.action == "add_fault") {
        host.add_fault(e.fault);
        return;
    }
    if (e.action == "clear_faults") {
        host.clear_faults();
        return;
    }
    if (e.action == "write_memory") {
        host.mem_write(e.address, e.bytes.data(), e.bytes.size());
        HostChange change;
        change.kind = HostChange::Kind::Memory;
        host.notify(change);
        return;
    }
    // All of the actions below act on one card, so a card name that matches no card ends the event
    // silently.
    int ci = host.card_index(e.card);
    if (ci < 0) return;  // validated when loaded; a hand-made event may miss
    Card &card = host.scenario().cards[static_cast<size_t>(ci)];
    // The value and present fields are optional and independent. Either one can be given without
    // the other, and only the sensors whose index equals e.sensor are touched.
    if (e.action == "set_sensor") {
        for (auto &sn : card.sensors) {
            if (sn.index != e.sensor) continue;
            if (e.value) sn.temp = static_cast<int>(*e.value);
            if (e.present) sn.present = *e.present;
        }
    } else if (e.action == "set_phy") {
        if (e.value) card.phy.temp = static_cast<int>(*e.value);
        if (e.present) card.phy.present = *e.present;
    } else if (e.action == "set_link") {
        // A negative e.function selects every function of the card. A missing value sets linkstat
        // to 0.
        for (auto &f : card.functions)
            if (e.function < 0 || f.number == e.function) f.port_data.linkstat = static_cast<uint8_t>(e.value.value_or(0));
    } else if (e.action == "reset_counters") {
        // restart_counters takes the function's position in the vector, not its number, so this
        // loop walks by index and compares the number.
        for (size_t f = 0; f < card.functions.size(); ++f)
            if (e.function < 0 || card.functions[f].number == e.function)
                host.restart_counters(ci, static_cast<int>(f));
    } else if (e.action == "add_traffic") {
        // Adds the same count to the frames and the unicast packets in both directions, with 1000
        // bytes per frame. For example, a value of 5 adds 5 frames, 5 unicast packets and 5000
        // bytes each way. A missing value adds nothing.
        uint64_t frames = static_cast<uint64_t>(e.value.value_or(0));
        for (auto &f : card.functions) {
            if (e.function >= 0 && f.number != e.function) continue;
            PortCounters &k = f.port_data.counters;
            k.rxframes += frames;
            k.rxupacks += frames;
            k.rxbytes += frames * 1000;
            k.txframes += frames;
            k.txupacks += frames;
            k.txbytes += frames * 1000;
        }
    } else {
        return;
    }
    // Reached only after a recognized card action, so observers learn which card changed.
    card_changed(host, ci);
}

}  // namespace hostsim
