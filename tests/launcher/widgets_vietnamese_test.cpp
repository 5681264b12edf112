// Qt's own file dialog, shown where the desktop has no portal, speaks Vietnamese with the
// program's translation: every label and button a user reads, not the English of Qt.
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QLabel>
#include <QPushButton>
#include <QTranslator>
#include <QTemporaryDir>
#include <QTreeView>
#include <gtest/gtest.h>

#include "vietnamese_descriptions.h"

namespace {

QStringList visibleTexts(QFileDialog &dialog)
{
    QStringList texts;
    for (const QLabel *l : dialog.findChildren<QLabel *>())
        if (!l->text().isEmpty()) texts << l->text();
    for (const QPushButton *b : dialog.findChildren<QPushButton *>())
        if (!b->text().isEmpty()) texts << b->text();
    for (const QAbstractButton *b : dialog.findChildren<QAbstractButton *>())
        if (!b->toolTip().isEmpty()) texts << b->toolTip();
    if (const QTreeView *tree = dialog.findChild<QTreeView *>())
        for (int c = 0; c < tree->model()->columnCount(); ++c) texts << tree->model()->headerData(c, Qt::Horizontal).toString();
    return texts;
}

struct Case {
    QFileDialog::AcceptMode mode;
    QStringList vietnamese;
};

TEST(WidgetsVietnamese, TheFileDialogReadsInVietnamese)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(QStringLiteral(PALVERO_WIDGETS_QM)));
    QCoreApplication::installTranslator(&translator);
    const Case cases[] = {
        {QFileDialog::AcceptOpen, {"Xem trong:", "&Tên file:", "Loại file:", "&Mở", "Hủy", "Tên", "Kích thước", "Ngày sửa"}},
        {QFileDialog::AcceptSave, {"Xem trong:", "&Tên file:", "&Lưu", "Hủy"}},
    };
    const QStringList english {"Look in", "File name", "Files of type", "&Open", "&Save", "Cancel", "Date Modified",
                               "Back", "Forward", "Parent Directory", "Create New Folder", "List View", "Detail View"};
    for (const Case &c : cases) {
        QFileDialog dialog(nullptr, "Chọn file để gửi", QDir::homePath());
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(c.mode);
        const QStringList texts = visibleTexts(dialog);
        for (const QString &want : c.vietnamese) EXPECT_TRUE(texts.contains(want)) << want.toStdString() << " in " << texts.join(" | ").toStdString();
        for (const QString &text : texts)
            for (const QString &word : english) EXPECT_FALSE(text.contains(word)) << text.toStdString();
    }
    QCoreApplication::removeTranslator(&translator);
}

// The type column names folders and files in Vietnamese too, whatever the session's language.
TEST(WidgetsVietnamese, FileTypesAreDescribedInVietnamese)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(QStringLiteral(PALVERO_WIDGETS_QM)));
    QCoreApplication::installTranslator(&translator);
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("Tài liệu"));
    QFile pdf(dir.filePath("bao-cao.pdf"));
    ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
    pdf.write("%PDF-1.4\n");
    pdf.close();
    const QLocale session = QLocale();
    {
        const palvero::launcher::VietnameseDescriptions vietnamese;
        QFileIconProvider icons;
        EXPECT_EQ(icons.type(QFileInfo(dir.filePath("Tài liệu"))), "Thư mục");
        EXPECT_EQ(icons.type(QFileInfo(pdf.fileName())), "Tài liệu PDF");
    }
    EXPECT_EQ(QLocale(), session); // the rest of the program keeps its own
    QCoreApplication::removeTranslator(&translator);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
