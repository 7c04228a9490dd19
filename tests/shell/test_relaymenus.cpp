// The two relay URL submenus: built from the list and "RelayUrlNum", picked from, rebuilt.

#include "shellfixture.h"

#include "strtoint.h"

#include <QKeySequence>
#include <QMenu>
#include <QTest>

using namespace sorvel::common;
using namespace sorvel::settings;
using namespace sorvel::shell;

namespace {

// Starts the form from a written ini, or changes its URL list in place, and checks that the number
// in use, the stored setting text and the checked item of both relay submenus fit together. The
// tests write an ini, get the form from make, then trigger actions or rebuild, and compare through
// the fixture's helpers. Position 0 is the random item and position n the n-th URL, so one integer
// serves as menu index, as RelayUrlNum and as expected mark. The number in use can fall back to 0
// while the stored text stays, so the two are compared separately.
class RelayMenus : public ShellFixture
{
protected:
    // The visible captions of a submenu, mnemonic markers taken out.
    static QStringList shown(const QMenu *menu)
    {
        QStringList out;
        for (const QAction *a : menu->actions()) {
            QString t = a->text();
            // A doubled ampersand stands for a literal one, so it is parked as character 1 while
            // the single markers are removed, then put back: "a=1&&b=2" becomes "a=1&b=2", and
            // "(&R)" becomes "(R)".
            t.replace(QLatin1String("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&')).replace(QChar(1), QLatin1Char('&'));
            out << t;
        }
        return out;
    }

    // Position of the one checked item of a submenu (0 = random); -1 unless exactly one.
    static int checkedPosition(const QMenu *menu)
    {
        // Every mark is counted instead of stopping at the first, so a menu with two marks or none
        // gives -1, which matches no expected position.
        int found = -1, count = 0;
        const QList<QAction *> items = menu->actions();
        for (int i = 0; i < items.size(); ++i)
            if (items[i]->isChecked()) {
                found = i;
                ++count;
            }
        return count == 1 ? found : -1;
    }

    // The urls come without the random item, which is prepended here; checked counts with it, so 1
    // means the first URL.
    void expectBothMenus(TFrmSorvel &w, const QStringList &urls, int checked)
    {
        const QStringList expected = QStringList{"ﾗﾝﾀﾞﾑ(R)"} + urls;
        for (const QMenu *m : {w.mnRelayUrl, w.popRelayUrl}) {
            SCOPED_TRACE(m->objectName().toStdString());
            EXPECT_EQ(shown(m), expected);
            EXPECT_EQ(checkedPosition(m), checked);
        }
        // This compares QAction pointers: both submenus must hold the same objects in the same
        // order, not just equal captions.
        EXPECT_EQ(w.mnRelayUrl->actions(), w.popRelayUrl->actions());
    }
};

TEST_F(RelayMenus, BuiltFromTheListAndTheStoredChoice)
{
    const QByteArray three = "http://127.0.0.1:1/a.cgi|http://127.0.0.1:1/b.cgi|http://127.0.0.1:1/c.cgi";
    const QStringList threeUrls{"http://127.0.0.1:1/a.cgi", "http://127.0.0.1:1/b.cgi", "http://127.0.0.1:1/c.cgi"};
    struct Case
    {
        const char *name;
        QByteArrayList lines;
        QStringList captions;
        int relayUrlNum;
    };
    const std::vector<Case> cases = {
        {"third of three", {"RelayUrl=" + three, "RelayUrlNum=3"}, threeUrls, 3},
        {"beyond the list", {"RelayUrl=" + three, "RelayUrlNum=4"}, threeUrls, 0},
        {"negative", {"RelayUrl=" + three, "RelayUrlNum=-1"}, threeUrls, 0},
        {"random", {"RelayUrl=" + three, "RelayUrlNum=0"}, threeUrls, 0},
        {"absent", {"RelayUrl=" + three}, threeUrls, 0},
        {"hexadecimal", {"RelayUrl=" + three, "RelayUrlNum=$2"}, threeUrls, 2},
        {"two equal URLs", {"RelayUrl=http://x/rel.cgi|http://x/rel.cgi", "RelayUrlNum=2"},
         {"http://x/rel.cgi", "http://x/rel.cgi"}, 2},
        {"no RelayUrl", {}, {""}, 0},
        {"empty pieces kept", {"RelayUrl=http://x/rel.cgi||"}, {"http://x/rel.cgi", "", ""}, 0},
        {"ampersand shown as it stands", {"RelayUrl=http://x/rel.cgi?a=1&b=2", "RelayUrlNum=1"},
         {"http://x/rel.cgi?a=1&b=2"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeUsualIni(c.lines);
        // The raw text after the 12 characters of "RelayUrlNum=", so "$2" is compared as "$2" and
        // not as 2; a case without that line expects an empty value.
        const QByteArray stored = [&] {
            for (const QByteArray &l : c.lines)
                if (l.startsWith("RelayUrlNum="))
                    return l.mid(12);
            return QByteArray();
        }();

        TFrmSorvel &w = make();

        EXPECT_EQ(w.RelayUrlNum(), c.relayUrlNum);
        expectBothMenus(w, c.captions, c.relayUrlNum);
        EXPECT_EQ(w.Settings().value("RelayUrlNum"), stored) << "the setting keeps its text";
        // An ampersand left single in a caption would turn into a shortcut: "?a=1&b=2" would
        // answer to Alt+B.
        for (int i = 0; i < w.relayUrlItems().size(); ++i)
            EXPECT_TRUE(QKeySequence::mnemonic(w.relayUrlItems()[i]->text()).isEmpty());
        form.reset();
    }
}

TEST_F(RelayMenus, PickingStoresTheNumberAndMarksItInBothMenus)
{
    // The first and third URLs are equal, so picking position 3 must store 3; a lookup by URL text
    // would find 1.
    writeUsualIni({"RelayUrl=http://x/rel.cgi|http://y/rel.cgi|http://x/rel.cgi", "RelayUrlNum=1"});
    TFrmSorvel &w = make();
    const QByteArray fileBefore = readIni();

    struct Step
    {
        int position; // in the submenu; 0 = random
        bool fromPopup;
        const char *stored;
    };
    // Starting from 1, each step changes the number, and both submenus are used for a URL and for
    // random.
    for (const Step s : {Step{3, true, "3"}, Step{0, false, "0"}, Step{2, false, "2"}, Step{0, true, "0"}}) {
        SCOPED_TRACE(s.position);
        QMenu *menu = s.fromPopup ? w.popRelayUrl : w.mnRelayUrl;
        menu->actions().at(s.position)->trigger();
        EXPECT_EQ(w.RelayUrlNum(), s.position);
        EXPECT_EQ(w.Settings().value("RelayUrlNum"), s.stored);
        expectBothMenus(w, {"http://x/rel.cgi", "http://y/rel.cgi", "http://x/rel.cgi"}, s.position);
    }
    EXPECT_EQ(readIni(), fileBefore) << "the file is written only at quit";
}

TEST_F(RelayMenus, ClickInTheOpenSubmenu)
{
    writeUsualIni({"RelayUrl=http://x/rel.cgi|http://y/rel.cgi"});
    TFrmSorvel &w = make();
    QMenu *menu = w.popRelayUrl;
    menu->popup(QPoint(20, 20));
    // The click is aimed with actionGeometry, so the menu has to be laid out and on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    QAction *second = menu->actions().at(2);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(second).center());

    EXPECT_TRUE(QTest::qWaitFor([&] { return w.RelayUrlNum() == 2; }));
    EXPECT_EQ(w.Settings().value("RelayUrlNum"), "2");
    EXPECT_EQ(checkedPosition(w.mnRelayUrl), 2);
}

TEST_F(RelayMenus, RebuildShowsTheNewListAndOnlyTheCurrentMark)
{
    writeUsualIni({"RelayUrl=http://a/rel.cgi|http://b/rel.cgi|http://c/rel.cgi"});
    TFrmSorvel &w = make();
    w.mnRelayUrl->actions().at(3)->trigger(); // stores 3

    struct Step
    {
        const char *name;
        QByteArray joined;
        QStringList captions;
        int checked;
    };
    // The steps build on each other while the stored choice stays 3: one URL puts it out of range,
    // so 0 is used, and four URLs make it valid again without a new pick.
    const std::vector<Step> steps = {
        {"same length keeps the position", "http://d/rel.cgi|http://e/rel.cgi|http://f/rel.cgi",
         {"http://d/rel.cgi", "http://e/rel.cgi", "http://f/rel.cgi"}, 3},
        {"shorter list falls back to random", "http://g/rel.cgi", {"http://g/rel.cgi"}, 0},
        {"longer again takes the stored choice", "http://h/rel.cgi|http://i/rel.cgi|http://j/rel.cgi|http://k/rel.cgi",
         {"http://h/rel.cgi", "http://i/rel.cgi", "http://j/rel.cgi", "http://k/rel.cgi"}, 3},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        SplitRelayUrls(w.RelayUrlList(), s.joined);
        w.BuildRelayMenus();
        EXPECT_EQ(w.RelayUrlNum(), s.checked);
        expectBothMenus(w, s.captions, s.checked);
        EXPECT_EQ(w.Settings().value("RelayUrlNum"), "3");
    }
}

TEST_F(RelayMenus, RebuildWithABadStoredChoiceRaisesButNeverPointsPastTheList)
{
    // Number 2 is valid for these two URLs but past the end of the one-URL list set below, so
    // keeping it after the failed rebuild would show.
    writeUsualIni({"RelayUrl=http://a/rel.cgi|http://b/rel.cgi", "RelayUrlNum=2"});
    TFrmSorvel &w = make();
    w.Settings().setValue("RelayUrlNum", "two");
    SplitRelayUrls(w.RelayUrlList(), "http://c/rel.cgi");

    EXPECT_THROW(w.BuildRelayMenus(), EConvertError);

    // The exception must still leave a usable state: the new list in both menus, random marked,
    // and the unreadable text kept in the settings.
    EXPECT_EQ(w.RelayUrlNum(), 0);
    expectBothMenus(w, {"http://c/rel.cgi"}, 0);
    EXPECT_EQ(w.Settings().value("RelayUrlNum"), "two");
}

} // namespace
