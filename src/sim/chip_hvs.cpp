// Serial high-voltage programming: 11-bit frames on SDI and SII, clocked by SCI, each one
// carrying the parallel interface's control lines and a data byte.
#include "sim/chip.h"

void SimChip::hvsp_lines(uint8_t lines) {
    if ((lines & sci_line_) == 0 || (lines_ & sci_line_) != 0) return;
    uint32_t sub = hv_.pulses++ % pulses_per_bit_;
    if (sub != 0) return;
    uint8_t pos = hv_.position;
    hv_.position = static_cast<uint8_t>((pos + 1) % 11);
    bool sdi = lines & HVSP_SDI, sii = lines & HVSP_SII;
    if (pos == 0) {
        if (sdi || sii) trace_.line("chip: serial frame start bit not 0 (out of step)");
    } else if (pos <= 8) {
        hv_.sdi = static_cast<uint8_t>(hv_.sdi << 1 | sdi);
        hv_.sii = static_cast<uint8_t>(hv_.sii << 1 | sii);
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
    pp_apply(hv_.pp_lines, l);
    hv_.pp_lines = l;
    if ((l & (PP_XA1 | PP_XA0)) != (PP_XA1 | PP_XA0)) pp_load(l, sdi);
    int r = (l & PP_OE) == 0 ? pp_read(l) : -1;
    hv_.out = r < 0 ? 0 : static_cast<uint8_t>(r);
    hv_.sdi = hv_.sii = 0;
}
