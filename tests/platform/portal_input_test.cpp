// Typing through the desktop portal, against a fake portal on a private bus that speaks its interfaces.

#include "fake_portal.h"
#include "platform/input_synthesizer_portal.h"
#include "store/restore_tokens.h"
#include "private_bus.h"
#include "store/database.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace ozmi {
namespace {

using Keysyms = std::vector<std::pair<int, unsigned>>;

class PortalTyping : public ::testing::Test {
protected:
    std::unique_ptr<InputSynthesizer> make(const test::FakePortal::Options& options = {}) {
        if (!portal_)
            portal_ = std::make_unique<test::FakePortal>(bus_.address(), options);
        PortalTypingParts typing;
        typing.bus_address = bus_.address();
        typing.tokens = database_restore_tokens(database_);
        return make_portal_input_synthesizer(typing);
    }

    std::string stored_token() const {
        return Database((temp_ / "ozmi.db").string()).get_config("remote_desktop_restore_token").value_or("");
    }

    test::TempDir temp_;
    Database database_{(temp_ / "ozmi.db").string()};
    test::PrivateBus bus_;
    std::unique_ptr<test::FakePortal> portal_;
};

// Every character is pressed and released as its keysym: Latin-1 as itself, the rest in the Unicode range, the
// line end as Return; a control character that a terminal would read as a command is not sent at all.
TEST_F(PortalTyping, TypesEachCharacterAsItsKeysym) {
    const auto input = make();
    input->type_text(U"Hé€😀\x03\n");
    input->press_key("enter");
    input->key_combination({"ctrl", "c"});

    const Keysyms expected = {
        {0x48, 1},      {0x48, 0},      {0xe9, 1},      {0xe9, 0},      {0x10020ac, 1}, {0x10020ac, 0},
        {0x101f600, 1}, {0x101f600, 0}, {0xff0d, 1},    {0xff0d, 0},    {0xff0d, 1},    {0xff0d, 0},
        {0xffe3, 1},    {0x63, 1},      {0x63, 0},      {0xffe3, 0},
    };
    EXPECT_EQ(portal_->record().keysyms, expected);
}

// The user is asked once: the token of the first start, kept in the database, restores the permission at the
// next, and the token that start returns replaces it.
TEST_F(PortalTyping, SecondStartUsesTheKeptTokenAndAsksNoMore) {
    make()->type_text(U"a");
    const std::string first_token = stored_token();
    ASSERT_FALSE(first_token.empty());

    make()->type_text(U"b");

    const auto record = portal_->record();
    EXPECT_EQ(record.dialogs_shown, 1);
    ASSERT_EQ(record.select_devices_options.size(), 2u);
    const QVariantMap& first = record.select_devices_options[0];
    const QVariantMap& second = record.select_devices_options[1];
    EXPECT_EQ(first.value(QStringLiteral("types")).toUInt(), 1u) << "the keyboard alone";
    EXPECT_EQ(first.value(QStringLiteral("persist_mode")).toUInt(), 2u);
    EXPECT_FALSE(first.contains(QStringLiteral("restore_token")));
    EXPECT_EQ(second.value(QStringLiteral("restore_token")).toString().toStdString(), first_token);
    EXPECT_NE(stored_token(), first_token) << "a used token restores nothing";
    EXPECT_EQ(record.keysyms, (Keysyms{{0x61, 1}, {0x61, 0}, {0x62, 1}, {0x62, 0}}));
    EXPECT_EQ(record.sessions_closed, 2) << "each run closes its session";
}

// Refused in the dialog: the first action says so, the later ones do nothing, and nothing is typed or kept.
TEST_F(PortalTyping, RefusalIsReportedOnce) {
    const auto input = make({.start_answer = 1});
    try {
        input->type_text(U"secret words");
        ADD_FAILURE() << "the refusal was not reported";
    } catch (const InputError& error) {
        EXPECT_NE(std::string(error.what()).find("not allowed"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("Dictation is still stored"), std::string::npos) << error.what();
    }
    EXPECT_NO_THROW(input->type_text(U"more"));
    EXPECT_NO_THROW(input->press_key("enter"));

    EXPECT_TRUE(portal_->record().keysyms.empty());
    EXPECT_EQ(stored_token(), "");
}

TEST_F(PortalTyping, ProbeTellsWhetherTheDesktopOffersThePortal) {
    EXPECT_FALSE(remote_desktop_portal_offered(bus_.address())) << "nothing on the bus";
    {
        const test::FakePortal shortcuts_only(bus_.address(), {.remote_desktop = false});
        EXPECT_FALSE(remote_desktop_portal_offered(bus_.address())) << "a portal without the interface";
    }
    const test::FakePortal full(bus_.address(), {});
    EXPECT_TRUE(remote_desktop_portal_offered(bus_.address()));
}

} // namespace
} // namespace ozmi
