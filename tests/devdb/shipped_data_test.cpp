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

namespace {

using Row = std::map<std::string, std::string>;

std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : line) {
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

// The bytes a chip has: old chips without fuse bytes still have the combined one.
int present_fuse_bytes(const DeviceEntry& e) {
    return e.fuse_bytes == 0 ? 1 : e.fuse_bytes;
}

} // namespace

TEST_F(ShippedDataTest, EveryChipIsUniqueAndConsistent) {
    ASSERT_EQ(entries(), int(chips_.size()));
    std::set<std::string> names;
    std::set<std::vector<int>> signatures;
    for (int i = 0; i < entries(); ++i) {
        const DeviceEntry& e = *dev_list[i];
        SCOPED_TRACE(e.name);
        std::string lower;
        for (const char* p = e.name; *p; ++p)
            lower += char(std::tolower(static_cast<unsigned char>(*p)));
        EXPECT_TRUE(names.insert(lower).second) << "name twice";
        EXPECT_TRUE(signatures.insert({e.signature[0], e.signature[1], e.signature[2]}).second)
            << "signature twice";
        EXPECT_EQ(e.signature[0], 0x1E);
        if (e.flash_page_size) {
            EXPECT_EQ(e.flash_size % e.flash_page_size, 0u);
        }
        if (e.eeprom_page_size) {
            EXPECT_EQ(e.eeprom_size % e.eeprom_page_size, 0u);
        }
        EXPECT_GE(e.socket, 1);
        EXPECT_LE(e.socket, 7);
        EXPECT_LE(e.fuse_protocol, 4);
        for (int k = 0; k < 3; ++k) {
            // A bit outside the mask left at 0 would be written as programmed by a default.
            EXPECT_EQ(e.fuse_default[k] | e.fuse_mask[k], 0xFF) << "fuse byte " << k;
            if (k >= present_fuse_bytes(e)) {
                EXPECT_EQ(int(e.fuse_mask[k]), 0) << "fuse byte " << k;
            }
        }
        // -l programs exactly LB1 and LB2; the old chips keep them in bits 1 and 2, and only
        // they take the old lock write, which carries the bits in the instruction's second byte.
        EXPECT_TRUE(e.lock_default == 0xFC || e.lock_default == 0xF9);
        EXPECT_EQ(e.lock_default == 0xF9, e.fuse_protocol <= 3);
        EXPECT_GT(e.erase_delay, 0);
        EXPECT_GT(e.fuse_delay, 0);
        // Only the chips whose fuse bits share a byte with the lock bits read them combined.
        if (e.fuse_protocol == 1) {
            EXPECT_EQ(e.fuse_bytes, 0);
        }
        if (e.fuse_bytes == 0) {
            EXPECT_LE(e.fuse_protocol, 1);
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
