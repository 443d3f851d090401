// The chip and fuse files qorp ships, checked against themselves and against the vetted
// chip facts (tests/fixtures/devdb/avr-*.csv). A wrong value here means a chip that is never
// detected or fuses written with bits the chip does not have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devdb_env.h"
#include "sim/catalogue.h"
#include "sim/startup.h"

namespace {

using Row = std::map<std::string, std::string>;

std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '\r') continue; // the files have CR LF line ends
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

std::vector<Row> read_csv(const std::string& name) {
    std::ifstream in(std::string(QORP_FIXTURES) + "/devdb/" + name);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header = split_csv_line(line);
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields = split_csv_line(line);
        Row row;
        for (size_t i = 0; i < header.size() && i < fields.size(); ++i)
            row[header[i]] = fields[i];
        rows.push_back(row);
    }
    return rows;
}

int hex(const std::string& text) {
    return std::stoi(text, nullptr, 16);
}

class ShippedDataTest : public DevdbTest {
  protected:
    void SetUp() override {
        DevdbTest::SetUp();
        settings.verbosity = MSG_ERROR;
        ASSERT_EQ(chdir(QORP_SOURCE_DIR "/data"), 0);
        ASSERT_EQ(fill_dev_list(), 0);
        chips_ = read_csv("avr-chips.csv");
        for (const Row& bit : read_csv("avr-fuse-bits.csv"))
            bits_[bit.at("chip")].insert(bit.at("byte") + bit.at("bit") + " " + bit.at("name"));
    }

    const DeviceEntry* entry(const std::string& name) {
        for (int i = 0; i < entries(); ++i)
            if (name == dev_list[i]->name) return dev_list[i];
        return nullptr;
    }

    std::vector<Row> chips_;
    std::map<std::string, std::set<std::string>> bits_;
};

constexpr char BYTE_LETTERS[] = "LHEK";

} // namespace

// The loader holds every line to the rules of the format; what it cannot know is that these are
// the maker's chips, each in a socket of the board.
TEST_F(ShippedDataTest, EveryChipIsAnAtmelPartInASocket) {
    ASSERT_EQ(entries(), int(chips_.size()));
    for (int i = 0; i < entries(); ++i) {
        const DeviceEntry& e = *dev_list[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.signature[0], 0x1E);
        EXPECT_GE(e.socket, 1);
    }
}

// The rules a chip line names are the ones its virtual chip was written with from the same
// datasheets, and its clock map gives the clock the virtual chip runs at for every low fuse.
TEST_F(ShippedDataTest, EveryChipsRulesAndClocksAreItsVirtualChips) {
    for (const Row& r : chips_) {
        const DeviceEntry* e = entry(r.at("name"));
        ASSERT_NE(e, nullptr);
        SCOPED_TRACE(e->name);
        const SimModel* model = sim_find_model(e->name);
        ASSERT_NE(model, nullptr);
        if (model->isp) {
            EXPECT_EQ(e->isp_no_echo, (model->flags & F_NO_ECHO) != 0);
            EXPECT_EQ(e->isp_no_readback, (model->flags & F_NO_POLL) != 0);
            EXPECT_EQ(e->isp_erase_resets, (model->flags & F_ERASE_RESET) != 0);
            EXPECT_EQ(e->isp_no_rdy_bsy, !sim_has_rdy_bsy(*model));
        }
        EXPECT_EQ(e->hvs15, (model->flags & F_SCI16) != 0);
        if ((model->flags & F_LONG_PULSE) != 0) {
            // tWLWH_CE and tWLWH_PFB of the AT90S datasheets: 5-15 ms and 1.0-1.8 ms.
            EXPECT_GE(e->erase_pulse_us, 5000u);
            EXPECT_LE(e->erase_pulse_us, 15000u);
            EXPECT_GE(e->fuse_pulse_us, 1000u);
            EXPECT_LE(e->fuse_pulse_us, 1800u);
        } else {
            EXPECT_EQ(e->erase_pulse_us + e->fuse_pulse_us, 0u) << "a pulse for a chip that polls";
        }
        EXPECT_EQ(e->isp_erase_twice, r.at("notes").find("erase again") != std::string::npos);
        for (int low = 0; low < 256; ++low) {
            const uint8_t fuses[3] = {static_cast<uint8_t>(low), 0xFF, 0xFF};
            SimStartup startup = sim_startup(*model, fuses);
            if (startup.text.ends_with(": reserved")) continue;
            uint32_t hz =
                e->cksel_mask != 0 ? uint32_t{e->clock_khz[low & e->cksel_mask]} * 1000 : 0;
            if (e->ckdiv8_mask != 0 && (low & e->ckdiv8_mask) == 0) hz /= 8;
            ASSERT_EQ(hz, sim_system_clock_hz(startup))
                << "low fuse " << low << ": " << startup.text;
        }
    }
}

TEST_F(ShippedDataTest, ChipsMatchTheChipFacts) {
    for (const Row& r : chips_) {
        const std::string& name = r.at("name");
        SCOPED_TRACE(name);
        const DeviceEntry* e = entry(name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(int(e->signature[0]), hex(r.at("sig0")));
        EXPECT_EQ(int(e->signature[1]), hex(r.at("sig1")));
        EXPECT_EQ(int(e->signature[2]), hex(r.at("sig2")));
        EXPECT_EQ(e->flash_size, std::stoul(r.at("flash_bytes")));
        EXPECT_EQ(e->flash_page_size, std::stoi(r.at("flash_page_bytes")));
        EXPECT_EQ(e->eeprom_size, std::stoul(r.at("eeprom_bytes")));
        EXPECT_EQ(e->eeprom_page_size, std::stoi(r.at("eeprom_page_bytes")));
        EXPECT_EQ(int(e->fuse_bytes), std::stoi(r.at("fuse_bytes")));
        EXPECT_EQ(int(e->calib_bytes), std::stoi(r.at("calib_bytes")));
        const char* fuse[3] = {"lfuse", "hfuse", "efuse"};
        for (int k = 0; k < 3; ++k) {
            const std::string& mask = r.at(std::string(fuse[k]) + "_mask");
            const std::string& dflt = r.at(std::string(fuse[k]) + "_default");
            if (!mask.empty()) {
                EXPECT_EQ(int(e->fuse_mask[k]), hex(mask)) << fuse[k];
            }
            if (!dflt.empty()) {
                EXPECT_EQ(int(e->fuse_default[k]), hex(dflt)) << fuse[k];
            }
        }
        // The waits may be longer than the chip needs, never shorter.
        auto at_least = [&](const char* column, uint16_t value) {
            if (!r.at(column).empty()) {
                EXPECT_GE(value, std::ceil(std::stod(r.at(column)))) << column;
            }
        };
        at_least("chip_erase_ms", e->erase_delay);
        // The fine erase time that qorp waits: column 9 is it in whole milliseconds, rounded up,
        // and it is never below the datasheet's, nor below what the virtual chip takes.
        EXPECT_LE(e->erase_us, uint32_t{e->erase_delay} * 1000);
        EXPECT_GT(e->erase_us + 1000, uint32_t{e->erase_delay} * 1000);
        if (!r.at("chip_erase_ms").empty()) {
            EXPECT_GE(e->erase_us, std::lround(std::stod(r.at("chip_erase_ms")) * 1000));
        }
        const SimModel* model = sim_find_model(name);
        ASSERT_NE(model, nullptr);
        EXPECT_GE(e->erase_us, model->erase_us) << "shorter than the virtual chip's erase";
        at_least("flash_write_ms", e->flash_delay);
        at_least("eeprom_write_ms", e->eeprom_delay);
        // A Flash byte whose value a busy chip also reads back cannot be confirmed by polling.
        const std::string& busy = r.at("flash_readback");
        EXPECT_EQ(e->poll_value, busy.rfind("0x7F", 0) == 0 ? 0x7F : 0xFF);
        const std::string& isp = r.at("isp_fuse_read");
        if (isp == "none") {
            EXPECT_EQ(e->fuse_protocol, 0);
        }
        if (isp == "combined 0x58") {
            EXPECT_EQ(e->fuse_protocol, 1);
        }
        if (isp == "separate") {
            EXPECT_GE(e->fuse_protocol, 2);
        }
        int pins = std::stoi(r.at("pins"));
        std::map<int, std::set<int>> sockets = {
            {8, {1}}, {14, {2}}, {20, {3, 4}}, {28, {5}}, {40, {6, 7}}};
        EXPECT_EQ(sockets[pins].count(e->socket), 1u) << pins << " pins";
    }
}

TEST_F(ShippedDataTest, EveryChipHasItsOwnFuseSection) {
    for (int i = 0; i < entries(); ++i) {
        device = dev_list[i];
        const DeviceEntry& e = *device;
        SCOPED_TRACE(e.name);
        ASSERT_EQ(fill_fuse_list(), 0);
        std::set<std::string> described;
        uint8_t described_mask[4] = {0, 0, 0, 0};
        for (int n = 0; n < FUSE_BITS; ++n) {
            if (!fuse_list[n].name) continue;
            EXPECT_FALSE(fuse_list[n].description.empty()) << *fuse_list[n].name;
            // The fuse help shows descriptions as they are: no notes on where a fact came from.
            EXPECT_EQ(fuse_list[n].description.find('['), std::string::npos) << *fuse_list[n].name;
            described.insert(std::string(1, BYTE_LETTERS[n / 8]) + std::to_string(n % 8) + " " +
                             *fuse_list[n].name);
            described_mask[n / 8] |= uint8_t(1 << (n % 8));
        }
        EXPECT_EQ(described, bits_[e.name]);
        // Described fuse bits are exactly the bits of the masks.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(int(described_mask[k]), int(e.fuse_mask[k])) << "fuse byte " << k;
        // LB1 and LB2 sit where lock_default programs them; boot lock bits above them.
        uint8_t lock_bits = uint8_t(~e.lock_default);
        EXPECT_EQ(described_mask[3] & lock_bits, lock_bits);
        EXPECT_EQ(described_mask[3] & ~lock_bits & ~0x3C, 0) << int(described_mask[3]);
        if (e.lock_default == 0xF9) {
            EXPECT_EQ(described_mask[3], 0x06);
        }
        free_fuse_list();
    }
}
