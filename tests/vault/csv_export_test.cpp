/*
 * Compares the exported CSV with exact text, from whole vaults down to a single field. The fixture
 * opens a vault in a temporary directory and installs a key, then entries go in through add_entry
 * and come back decrypted from export_entries_csv. Rows that the normal calls can't produce are
 * made with direct SQL. The quoting rule is also tested alone through backup::csv_field.
 */
#include "test_support.h"
#include "vault/backup.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

namespace {

using vault::EntryInput;
using vault::Vault;

const std::string HEADER = "title,username,password,url,notes,category,type,tags\n";

class CsvExport : public ::testing::Test {
protected:
    // Opening the vault does not unlock it; install_key must follow before entries are added or
    // exported.
    void SetUp() override {
        auto opened = Vault::open(dir.file("vault.db"));
        ASSERT_TRUE(opened) << opened.error().message;
        v.emplace(std::move(*opened));
        v->install_key(test_support::key_of(7));
    }

    std::int64_t add(const EntryInput& in) { return v->add_entry(in).value(); }

    test_support::TempDir dir;
    // Optional because the vault exists only after SetUp. It is declared after dir and so
    // destroyed first, before the directory it lives in.
    std::optional<Vault> v;
};

TEST_F(CsvExport, EachEntryBecomesOneQuotedRecord) {
    struct Case {
        std::string name;
        EntryInput entry;
        std::string line;
    };
    // The entry values are title, username, password, url, notes, category, type, secret, custom
    // fields and tags. The eighth and ninth have no column in the output, so the type is followed
    // directly by the tags.
    const Case cases[] = {
        {"plain values stay bare", {"Correo", "ana", "s3cr3t", "https://mail.example", "nota", "Trabajo", "password",
                                    "", "[]", "web"},
         "Correo,ana,s3cr3t,https://mail.example,nota,Trabajo,password,web\n"},
        {"comma quotes the whole value", {"a,b", "u", "p", "", "", "General", "password", "", "[]", "x,y"},
         "\"a,b\",u,p,,,General,password,\"x,y\"\n"},
        {"double quote is doubled", {R"(di "hola")", "u", R"(p"w)", "", "", "General", "password", "", "[]", ""},
         R"("di ""hola""",u,"p""w",,,General,password,)" "\n"},
        {"line feed stays inside the quotes", {"t", "", "", "", "línea 1\nlínea 2", "General", "note", "", "[]", ""},
         "t,,,,\"línea 1\nlínea 2\",General,note,\n"},
        {"carriage return is quoted", {"t", "", "", "", "a\r\nb", "General", "note", "", "[]", ""},
         "t,,,,\"a\r\nb\",General,note,\n"},
        {"spaces and tabs are not quoted", {" t ", "\tu", "p ", "", "", " C", "card", "", "[]", " x "},
         " t ,\tu,p ,,, C,card, x \n"},
        {"empty values give nothing between separators", {"Solo título", "", "", "", "", "General", "password", "",
                                                          "[]", ""},
         "Solo título,,,,,General,password,\n"},
        {"secret and custom fields never appear", {"t", "", "", "", "", "General", "password", "JBFHX9CSUMMI2IFV",
                                                   R"([{"k":"v"}])", ""},
         "t,,,,,General,password,\n"},
    };
    for (const auto& c : cases) {
        // Empties the table so that the export holds just this case's record.
        ASSERT_TRUE(v->db.execute("DELETE FROM entries"));
        add(c.entry);
        EXPECT_EQ(v->export_entries_csv(), HEADER + c.line) << c.name;
    }
}

TEST_F(CsvExport, EmptyVaultIsTheHeaderAlone) { EXPECT_EQ(v->export_entries_csv(), HEADER); }

TEST_F(CsvExport, TrashIsLeftOutAndDamagedFieldsFallBack) {
    add({"uno", "u1", "p1", "", "", "General", "password", "", "[]", ""});
    const auto trashed = add({"papelera", "u", "p", "", "", "General", "password", "", "[]", ""});
    ASSERT_TRUE(v->db.delete_entry(trashed));
    const auto damaged = add({"dos", "u2", "p2", "", "", "General", "password", "", "[]", ""});
    // A password that does not decrypt is left empty; any other field comes through as stored.
    v->db.execute("UPDATE entries SET password_enc='Zm9vYmFy', username='texto, plano' WHERE id=?1", {damaged})
        .value();
    EXPECT_EQ(v->export_entries_csv(),
              HEADER + "uno,u1,p1,,,General,password,\n" + "dos,\"texto, plano\",,,,General,password,\n");
}

TEST_F(CsvExport, LockedVaultIsRefused) {
    v->lock();
    EXPECT_EQ(v->export_entries_csv().error().text(), vault::ERR_LOCKED);
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string_view value, written;
    };
    // Comma, double quote, line feed and carriage return cause quoting; semicolon, tab and outer
    // spaces do not. A lone double quote becomes four: itself doubled, plus the enclosing pair.
    const Case cases[] = {
        {"", ""},       {"abc", "abc"},         {"a,b", "\"a,b\""},  {"\"", "\"\"\"\""},
        {"\n", "\"\n\""}, {"\r", "\"\r\""},     {" a ", " a "},      {"=1+1", "=1+1"},
        {"a;b\tc", "a;b\tc"},
    };
    for (const auto& c : cases) EXPECT_EQ(backup::csv_field(c.value), c.written) << c.value;
}

}  // namespace
