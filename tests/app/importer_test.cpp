/*
 * Pins how imported text becomes entries, working upwards from fields in a CSV record to records
 * in a document and entries built from both, then the items of a Bitwarden JSON export. Quotes run
 * through the CSV tests: a quoted field may span lines, but a quote that never closes must not
 * swallow the rows after it. CSV rows and Bitwarden items that do not fit are skipped silently,
 * whereas a Bitwarden document that cannot be used as a whole gives an error.
 */
#include "app/importer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Fields = std::vector<std::string>;

TEST(ParseCsvLine, Table) {
    struct Case {
        std::string line;
        Fields expected;
    };
    // A quote switches quoting on or off wherever it stands and is itself dropped, so ab"c,d"e
    // reads as abc,de. Inside quotes a doubled quote yields one: of four quotes in a row, the
    // outer two delimit and the inner two leave a single quote. Without a closing quote the field
    // runs to the end of the line. Spaces and quoted line breaks are kept.
    const Case cases[] = {
        {"", {""}},
        {",,,,,", {"", "", "", "", "", ""}},
        {"a,b,c", {"a", "b", "c"}},
        {" a , b ", {" a ", " b "}},
        {R"("a,b",c)", {"a,b", "c"}},
        {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
        {R"(ab"c,d"e,f)", {"abc,de", "f"}},
        {R"("open,to,end)", {"open,to,end"}},
        {R"("")", {""}},
        {R"("""")", {"\""}},
        {R"("a"b,c)", {"ab", "c"}},
        {"\"multi\nline\",x", {"multi\nline", "x"}},
        {"ñandú,€", {"ñandú", "€"}},
    };
    for (const Case& c : cases) EXPECT_EQ(importer::parse_csv_line(c.line), c.expected) << c.line;
}

TEST(CsvRecords, Table) {
    struct Case {
        std::string content;
        std::vector<std::string> expected;
    };
    // Both \n and \r\n end a record and are removed, but inside a quoted field they stay as they
    // are. Quotes are kept too, since splitting into fields comes later. A final line break adds
    // no record, while blank lines in between count as records of their own.
    const Case cases[] = {
        {"", {}},
        {"h\n", {"h"}},
        {"h\na", {"h", "a"}},
        {"h\r\na\r\n", {"h", "a"}},
        {"h\n\n   \n", {"h", "", "   "}},
        {"h\n\"x\ny\",1\nz", {"h", "\"x\ny\",1", "z"}},
        {"h\n\"x\r\ny\",1\r\n", {"h", "\"x\r\ny\",1"}},
        {"h\n\"\"\"q\"\"\nw\",1\nz", {"h", "\"\"\"q\"\"\nw\",1", "z"}},
        // A quote that never closes keeps the old rule: the record ends with its line.
        {"h\n\"broken,1\nnext,2\n", {"h", "\"broken,1", "next,2"}},
        {"h\na,\"b\n", {"h", "a,\"b"}},
        // Only a quote that opens a field may carry the record onto the next line.
        {"h\na,\"x\ny\",b\nz", {"h", "a,\"x\ny\",b", "z"}},
        {"h\na,b\"c\nd\"e,f\nz", {"h", "a,b\"c", "d\"e,f", "z"}},
        {"h\nx\"y\"z,\"m\nn\"\nlast", {"h", "x\"y\"z,\"m\nn\"", "last"}},
        {"h\nB,me,pa\"ss,u,,Q\nM,me,x,u,,Q\nS,me,y\"z,u,,Q\n", {"h", "B,me,pa\"ss,u,,Q", "M,me,x,u,,Q", "S,me,y\"z,u,,Q"}},
    };
    for (const Case& c : cases) {
        const auto records = importer::csv_records(c.content);
        EXPECT_EQ(std::vector<std::string>(records.begin(), records.end()), c.expected) << c.content;
    }
}

TEST(EntriesFromCsv, ColumnsTypesAndSkips) {
    // A row needs at least six fields: Six has five commas and is kept, Five has four and is
    // skipped, as are the blank lines. Type and tags may be missing, and a ninth field is ignored.
    // That leaves Full, Seven, Six, Upper and Multi.
    const std::string csv =
        "title,username,password,url,notes,category,type,tags\n"
        "Full,u,p,https://x,n,Work,note,t1 t2,extra\n"
        "Seven, u ,p,,,Cat,card\n"
        "Six,,,,,\n"
        "Five,,,,\n"
        " \t \n"
        "\n"
        "Upper,,,,,,Note\n"
        "Multi,,,,\"line one\nline two\",Home,password,\n";
    const auto entries = importer::entries_from_csv(csv);
    ASSERT_EQ(entries.size(), 5u);

    EXPECT_EQ(entries[0].title, "Full");
    EXPECT_EQ(entries[0].url, "https://x");
    EXPECT_EQ(entries[0].notes, "n");
    EXPECT_EQ(entries[0].category, "Work");
    EXPECT_EQ(entries[0].entry_type, "note");
    EXPECT_EQ(entries[0].tags, "t1 t2");
    // No CSV column feeds custom_fields or totp_secret, so they get fixed values.
    EXPECT_EQ(entries[0].custom_fields, "[]");
    EXPECT_EQ(entries[0].totp_secret, "");

    EXPECT_EQ(entries[1].username, " u ");
    EXPECT_EQ(entries[1].entry_type, "card");
    EXPECT_EQ(entries[1].tags, "");
    EXPECT_EQ(entries[2].category, "");
    // This is the Upper row: Note with a capital is not a known type, so it falls back to
    // password.
    EXPECT_EQ(entries[3].entry_type, "password");
    EXPECT_EQ(entries[4].notes, "line one\nline two");
    EXPECT_EQ(entries[4].category, "Home");
}

// The export writes every kind in the type column and a card's or identity's fields as JSON in the
// password column; reading back anything but the note as a login would store that JSON as a password.
TEST(EntriesFromCsv, ExportedKindsReadBackAsThemselves) {
    struct Case {
        std::string_view type;
        std::string_view expected;
    };
    // Types match by exact case; Card and wifi both become password.
    const Case cases[] = {{"password", "password"}, {"note", "note"},         {"card", "card"},
                          {"identity", "identity"}, {"Card", "password"},     {"wifi", "password"},
                          {"", "password"}};
    for (const Case& c : cases) {
        // Two layers of escaping: fmt turns {{ into {, then the CSV reader turns each doubled
        // quote into one, which leaves {"cvv":"123"} in the password column.
        const auto entries = importer::entries_from_csv(
            fmt::format(R"(title,username,password,url,notes,category,type,tags
T,,"{{""cvv"":""123""}}",,,General,{},
)",
                        c.type));
        ASSERT_EQ(entries.size(), 1u) << c.type;
        EXPECT_EQ(entries[0].entry_type, c.expected) << c.type;
        EXPECT_EQ(entries[0].password, R"({"cvv":"123"})") << c.type;
    }
}

TEST(EntriesFromCsv, AStrayQuoteCostsOnlyItsOwnLine) {
    // In the Bank row the quote in pa"ss opens quoting, so the remaining commas are plain text and
    // only three fields result. Since that quote does not begin its field, the record still ends
    // with its line and Mail survives.
    const auto entries = importer::entries_from_csv(
        "title,username,password,url,notes,category\n"
        "Bank,me,pa\"ss,https://bank,,QQ\n"
        "Mail,me,x,https://mail,,QQ\n"
        "Shop,me,y\"z,https://shop,,QQ\n"
        "Last,me,w,https://l,,QQ\n");
    // The two lines whose quote never closes read as fewer than six fields and are skipped.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].title, "Mail");
    EXPECT_EQ(entries[0].password, "x");
    EXPECT_EQ(entries[1].title, "Last");
    EXPECT_EQ(entries[1].url, "https://l");
}

TEST(EntriesFromCsv, FirstLineIsAlwaysDropped) {
    EXPECT_TRUE(importer::entries_from_csv("").empty());
    EXPECT_TRUE(importer::entries_from_csv("title,username,password,url,notes,category\n").empty());
    // Nothing checks that the first line is a header: A is a complete row and is lost all the
    // same.
    const auto entries = importer::entries_from_csv("A,,,,,\nB,,,,,\n");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "B");
}

TEST(EntriesFromBitwarden, ItemTable) {
    struct Case {
        std::string item;
        bool imported;
        std::string title, username, password, url, notes, entry_type;
    };
    // Only the integers 1 (login) and 2 (note) are imported; "1" and 1.0 do not count as 1. A
    // field of the wrong JSON kind is treated as absent, so notes 7 gives no notes and a null name
    // gives the default title. Of several uris the first is used, and a note ignores any login
    // object.
    const Case cases[] = {
        {R"({"type":1,"name":"Mail","notes":"n","login":{"username":"u","password":"p","uris":[{"uri":"https://m"},{"uri":"https://z"}]}})",
         true, "Mail", "u", "p", "https://m", "n", "password"},
        {R"({"type":1,"name":"NoUris","login":{"username":"u"}})", true, "NoUris", "u", "", "", "", "password"},
        {R"({"type":1,"name":"EmptyUris","login":{"uris":[]}})", true, "EmptyUris", "", "", "", "", "password"},
        {R"({"type":1,"name":"UriNotText","login":{"uris":[{"uri":5}]}})", true, "UriNotText", "", "", "", "", "password"},
        {R"({"type":1,"name":"EmptyLogin","login":{}})", true, "EmptyLogin", "", "", "", "", "password"},
        {R"({"type":1,"name":"LoginNotObject","login":"x"})", true, "LoginNotObject", "", "", "", "", "password"},
        {R"({"type":1})", true, "Sin título", "", "", "", "", "password"},
        {R"({"type":1,"name":null,"notes":7})", true, "Sin título", "", "", "", "", "password"},
        {R"({"type":2,"name":"Memo","notes":"secret","login":{"username":"ignored"}})", true, "Memo", "", "", "", "secret",
         "note"},
        {R"({"type":3,"name":"Card"})", false, "", "", "", "", "", ""},
        {R"({"type":4,"name":"Identity"})", false, "", "", "", "", "", ""},
        {R"({"type":"1","name":"TextType"})", false, "", "", "", "", "", ""},
        {R"({"type":1.0,"name":"Fraction"})", false, "", "", "", "", "", ""},
        {R"({"type":-1,"name":"Negative"})", false, "", "", "", "", "", ""},
        {R"({"name":"NoType"})", false, "", "", "", "", "", ""},
        {R"({})", false, "", "", "", "", "", ""},
        {R"("text")", false, "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        auto entries = importer::entries_from_bitwarden(R"({"items":[)" + c.item + "]}");
        // A skipped item is not an error: the call succeeds with an empty list.
        ASSERT_TRUE(entries.has_value()) << c.item;
        ASSERT_EQ(entries->size(), c.imported ? 1u : 0u) << c.item;
        if (!c.imported) continue;
        const auto& e = entries->front();
        EXPECT_EQ(e.title, c.title) << c.item;
        EXPECT_EQ(e.username, c.username) << c.item;
        EXPECT_EQ(e.password, c.password) << c.item;
        EXPECT_EQ(e.url, c.url) << c.item;
        EXPECT_EQ(e.notes, c.notes) << c.item;
        EXPECT_EQ(e.entry_type, c.entry_type) << c.item;
        EXPECT_EQ(e.category, "General") << c.item;
        EXPECT_EQ(e.tags, "") << c.item;
        EXPECT_EQ(e.custom_fields, "[]") << c.item;
    }
}

TEST(EntriesFromBitwarden, DocumentErrors) {
    const std::string format(importer::ERR_BITWARDEN_FORMAT);
    struct Case {
        std::string content;
        std::string error_prefix;
    };
    // Valid JSON of the wrong shape gives the fixed format message. Text that does not parse gives
    // a prefix followed by further detail, so only the beginning is compared.
    const Case cases[] = {
        {R"({"folders":[]})", format},
        {R"({"items":{}})", format},
        {R"([{"type":1}])", format},
        {"{", "JSON inválido: "},
        {"", "JSON inválido: "},
    };
    for (const Case& c : cases) {
        auto entries = importer::entries_from_bitwarden(c.content);
        ASSERT_FALSE(entries.has_value()) << c.content;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(entries.error().rfind(c.error_prefix, 0), 0u) << entries.error();
    }
    // An empty items array is a valid document that yields nothing, unlike a missing one.
    EXPECT_EQ(importer::entries_from_bitwarden(R"({"items":[]})").value().size(), 0u);
}

}  // namespace
