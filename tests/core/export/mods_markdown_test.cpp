/*
 * Compares the Markdown summary of a manifest with its exact expected text: a title with the mod
 * count, a line for game version and loader, then a table with one row per mod. The manifests are
 * built in memory, and the cases cover the fallbacks for absent members and text that would break
 * the table.
 */
#include <gtest/gtest.h>

#include "core/export/mods_markdown.hpp"
#include "tests/core/export/sample_bom.hpp"

namespace dravik::core::export_ {
namespace {

TEST(ModsMarkdown, EmptyVanillaManifest) {
  // No title and no loader are set, so the default heading and Vanilla appear. The table head is
  // written even with no rows.
  BillOfMaterials bom;
  bom.minecraft_version = "1.20.4";
  EXPECT_EQ(render_mods_markdown(bom),
            "### Dravik Minecraft Setup (0 mods)\n\n"
            "**Minecraft:** `1.20.4` \xE2\x80\xA2 **Loader:** `Vanilla`\n\n"
            "| Mod | Version | Environment | Origin |\n"
            "| :--- | :--- | :---: | :--- |\n");
}

TEST(ModsMarkdown, OneRowPerModWithLinksAndWords) {
  BillOfMaterials bom;
  bom.minecraft_version = "1.21.1";
  // The line break becomes a single space, since a heading ends at the end of its line.
  bom.server_title = "My\r\nServer";
  bom.mod_loader = ModLoaderInfo{"fabric", "0.16.9", std::nullopt};
  ModEntry linked = tests::mod_named("sodium.jar");
  // With both addresses set, the project page is the one linked.
  linked.project_url = "https://p/sodium";
  linked.download_url = "https://d/sodium.jar";
  linked.origin = "modrinth";
  linked.title = "Sodium";
  linked.version = "0.6.0";
  bom.mods.push_back(linked);
  bom.mods.push_back(tests::mod_named("plain.jar"));
  ModEntry server_only = tests::mod_named("srv.jar");
  server_only.origin = "curseforge";
  // Without a project page the link falls back to the download address, and without a title the
  // text is the file name.
  server_only.download_url = "https://d/srv.jar";
  server_only.side = ModSide::server;
  // A disabled mod is still listed and counted, so the heading says 4.
  server_only.enabled = false;
  bom.mods.push_back(server_only);
  ModEntry hostile = tests::mod_named("c.jar");
  hostile.side = ModSide::client;
  // An unescaped pipe would start a new cell and a newline would end the row. The version needs
  // the same escape even inside its backticks.
  hostile.title = "Bad | Title\nSecond line";
  hostile.version = "1|2";
  bom.mods.push_back(hostile);
  EXPECT_EQ(render_mods_markdown(bom),
            "### My Server (4 mods)\n\n"
            "**Minecraft:** `1.21.1` \xE2\x80\xA2 **Loader:** `fabric 0.16.9`\n\n"
            "| Mod | Version | Environment | Origin |\n"
            "| :--- | :--- | :---: | :--- |\n"
            "| [Sodium](https://p/sodium) | `0.6.0` | Client + Server | modrinth |\n"
            "| plain.jar | \xE2\x80\x94 | Client + Server | direct |\n"
            "| [srv.jar](https://d/srv.jar) | \xE2\x80\x94 | Server | curseforge |\n"
            "| Bad \\| Title Second line | `1\\|2` | Client | direct |\n");
}

TEST(ModsMarkdown, OneModStillSaysMods) {
  BillOfMaterials bom;
  bom.minecraft_version = "1";
  bom.mods.push_back(tests::mod_named("a.jar"));
  // The count is not matched with a singular form, so one mod reads "1 mods".
  EXPECT_TRUE(render_mods_markdown(bom).starts_with("### Dravik Minecraft Setup (1 mods)\n\n"));
}

}  // namespace
}  // namespace dravik::core::export_
