// The schema the database records go into, as qorp makes it and as its documents give it to a
// database administrator to make instead.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/chip_db.h"
#include "support/e2e.h"

namespace {

std::string between(const std::string& text, const std::string& open, const std::string& close) {
    size_t start = text.find(open);
    if (start == std::string::npos) return "";
    start += open.size();
    return text.substr(start, text.find(close, start) - start);
}

TEST(ChipDb, ReadmeAndManualGiveTheSchemaQorpMakes) {
    const std::string grants = "GRANT INSERT ON qorp_chips, qorp_serials TO station;\n"
                               "GRANT USAGE ON SEQUENCE qorp_serial TO station;\n";
    const std::string schema = chip_db_schema(1, 1) + grants;
    EXPECT_EQ(schema, between(read_whole_file(QORP_SOURCE_DIR "/README.md"), "```sql\n", "```"));
    EXPECT_EQ(schema, between(read_whole_file(QORP_SOURCE_DIR "/doc/qorp.1"), ".EX\nCREATE", ".EE")
                          .insert(0, "CREATE"));
    EXPECT_NE(std::string::npos, chip_db_schema(1000, 5).find("START WITH 1000 INCREMENT BY 5;"));
}

// A column added to the log is one the table must have too.
TEST(ChipDb, TheTableHasEveryColumnOfTheLog) {
    const std::string schema = chip_db_schema(1, 1);
    std::string header = chip_log_header;
    header = header.substr(0, header.find('\r'));
    size_t start = 0;
    for (size_t comma; start <= header.size(); start = comma + 1) {
        comma = std::min(header.find(',', start), header.size());
        std::string name = header.substr(start, comma - start);
        EXPECT_NE(std::string::npos, schema.find("\n    " + name + " ")) << name;
    }
}

} // namespace
