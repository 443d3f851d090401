// Serial high-voltage programming: 11-bit frames on SDI and SII, clocked by SCI, each one
// carrying the parallel interface's control lines and a data byte.
#include "sim/chip.h"

#include <cstdio>

namespace {

// "High-voltage Serial Programming Characteristics": SCI high and low for at least 110 ns
// (100 ns on the ATtiny11/12), SDI and SII valid 50 ns before the SCI rise the chip samples on
// and held 50 ns after it.
constexpr uint64_t SCI_WIDTH_NS = 110;
constexpr uint64_t DATA_SETUP_NS = 50;
constexpr uint64_t DATA_HOLD_NS = 50;
// The ATtiny15 clocks data "on the 8th rising edge of the 16 external clock pulses".
constexpr uint32_t SAMPLED_PULSE_OF_16 = 7;
constexpr uint8_t CLOSING_BITS_FROM = 9;

} // namespace

void SimChip::hvsp_timing(uint8_t lines) {
    uint8_t changed = lines ^ lines_;
    if (changed & sci_line_) {
        uint64_t width = now_ - hv_.sci_since;
        timings_.seen((lines_ & sci_line_) ? TIM_SCI_HIGH : TIM_SCI_LOW, width, SCI_WIDTH_NS);
        if (width < SCI_WIDTH_NS)
            violation("SCI %s for %llu ns, under %llu ns", (lines_ & sci_line_) ? "high" : "low",
                      static_cast<unsigned long long>(width),
                      static_cast<unsigned long long>(SCI_WIDTH_NS));
        hv_.sci_since = now_;
    }
    if (changed & (HVSP_SDI | HVSP_SII)) {
        uint64_t held = now_ - hv_.sampled_at;
        timings_.seen(TIM_SERIAL_HOLD, held, DATA_HOLD_NS);
        if (held < DATA_HOLD_NS)
            violation("SDI or SII changed %llu ns after the SCI rise that sampled them, under %llu "
                      "ns",
                      static_cast<unsigned long long>(held),
                      static_cast<unsigned long long>(DATA_HOLD_NS));
        hv_.data_before = lines_ & (HVSP_SDI | HVSP_SII);
        hv_.data_since = now_;
    }
}

void SimChip::hvsp_lines(uint8_t lines) {
    hvsp_timing(lines);
    if ((lines & sci_line_) == 0 || (lines_ & sci_line_) != 0) return;
    first_command();
    uint32_t sub = hv_.pulses++ % pulses_per_bit_;
    if (sub != (pulses_per_bit_ > 1 ? SAMPLED_PULSE_OF_16 : 0)) return;
    // Data that changed too short a time before the edge is taken at its old level.
    uint8_t data = lines & (HVSP_SDI | HVSP_SII);
    uint64_t setup = now_ - hv_.data_since;
    timings_.seen(TIM_SERIAL_SETUP, setup, DATA_SETUP_NS);
    if (setup < DATA_SETUP_NS) {
        violation("SDI or SII set %llu ns before the SCI rise that samples them, under %llu ns",
                  static_cast<unsigned long long>(setup),
                  static_cast<unsigned long long>(DATA_SETUP_NS));
        data = hv_.data_before;
    }
    hv_.sampled_at = now_;
    uint8_t pos = hv_.position;
    hv_.position = static_cast<uint8_t>((pos + 1) % 11);
    bool sdi = data & HVSP_SDI, sii = data & HVSP_SII;
    if (pos == 0) {
        if (sdi || sii) trace_.line("chip: serial frame start bit not 0 (out of step)");
    } else if (pos <= 8) {
        hv_.sdi = static_cast<uint8_t>(hv_.sdi << 1 | sdi);
        hv_.sii = static_cast<uint8_t>(hv_.sii << 1 | sii);
    } else if (sdi || sii) {
        violation("closing bit %u of a serial frame is 1 on %s; the datasheets draw it as 0",
                  pos - CLOSING_BITS_FROM + 1,
                  sdi && sii ? "SDI and SII"
                  : sdi      ? "SDI"
                             : "SII");
    }
    hv_.in_data = pos <= 7;
    if (hv_.in_data) hv_.sdo = (hv_.out >> (7 - pos)) & 1;
    if (pos == 10) hvsp_frame(hv_.sdi, hv_.sii);
}

// The instruction byte carries the parallel interface's control lines:
// bit 6 XA1, 5 XA0, 4 BS1, 3 WR, 2 OE, 1 BS2, 0 PAGEL; an action other than idle (XA1 XA0 = 11)
// latches the SDI byte as an XTAL1 pulse would.
void SimChip::hvsp_frame(uint8_t sdi, uint8_t sii) {
    uint8_t l = 0;
    if (sii & 0x40) l |= PP_XA1;
    if (sii & 0x20) l |= PP_XA0;
    if (sii & 0x10) l |= PP_BS1;
    if (sii & 0x08) l |= PP_WR;
    if (sii & 0x04) l |= PP_OE;
    if (sii & 0x02) l |= PP_BS2;
    if (sii & 0x01) l |= PP_PAGEL;
    bool loads = (l & (PP_XA1 | PP_XA0)) != (PP_XA1 | PP_XA0);
    bool reads = (l & PP_OE) == 0;
    if (loads || reads) {
        after_write(false);
        if (busy()) {
            char what[40];
            std::snprintf(what, sizeof what, "serial frame %02x %02x", sdi, sii);
            early(what);
        }
    }
    pp_apply(hv_.pp_lines, l);
    hv_.pp_lines = l;
    if (loads) pp_load(l, sdi);
    int r = reads ? pp_read(l) : -1;
    hv_.out = r < 0 ? 0 : static_cast<uint8_t>(r);
    hv_.sdi = hv_.sii = 0;
}
