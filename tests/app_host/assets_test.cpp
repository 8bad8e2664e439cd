/*
 * Checks the table of files built into the program and the lookup that serves them by path. Some
 * tests walk the raw table to check which entries it holds, while others go through
 * load_embedded_asset and check the body and content type it gives back. Script chunks are matched
 * by folder and ending, since their names change with their content.
 */
#include "app/host/assets.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/host/asset_table.h"

namespace {

TEST(EmbeddedAssets, TableHoldsTheServedPaths) {
    const char* paths[] = {
        "/index.html", "/onboarding.html", "/a.71f911c6ae08a97b.js", "/b.b33fe0158f27313e.js",
        "/c.671ec9e2d66b877d.js", "/style.css", "/desktop-app.css", "/app-settings.css", "/update-cards.css",
        "/desktop-host-switch.css", "/desktop-receiver-hotkeys.css", "/gamepad-navigation.css", "/onboarding.css",
        "/setup/onboarding.css", "/assets/tovren-front.jpg", "/assets/tovren-trigger-zl.png",
        "/assets/tovren-trigger-zr.png", "/assets/tovren-paddle-gl.png", "/assets/tovren-paddle-gr.png",
        "/firmware/catalog.json", "/vendor/esptool-js-0.7.0/LICENSE", "/vendor/js-md5-0.8.3/LICENSE.txt",
    };
    // Beside them the setup script's split chunks, whose names carry their content hash.
    std::size_t chunks = 0;
    // Each chunk found in the table is also loaded by its path, so an entry that is listed but
    // can't be served fails here.
    for (std::size_t i = 0; i < app::kEmbeddedAssetCount; ++i) {
        const std::string_view path = app::kEmbeddedAssets[i].path;
        if (!path.starts_with("/chunks/")) continue;
        ++chunks;
        EXPECT_TRUE(path.ends_with(".js")) << path;
        const auto asset = app::load_embedded_asset(std::string(path));
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->content_type, "text/javascript; charset=utf-8") << path;
    }
    EXPECT_GT(chunks, 0u);
    // Listed paths and chunks must add up to the whole table. A new asset outside "/chunks/"
    // therefore fails this line until it is added to the list above.
    ASSERT_EQ(app::kEmbeddedAssetCount, std::size(paths) + chunks);
    for (const char* path : paths) {
        const auto asset = app::load_embedded_asset(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_FALSE(asset->body.empty()) << path;
    }
}

// "/" gives the same body as "/index.html". Paths need their leading slash, so "index.html" is not
// found, just like an unknown name.
TEST(EmbeddedAssets, RootIsTheMainPageAndUnknownPathsAreMissing) {
    const auto root = app::load_embedded_asset("/");
    const auto index = app::load_embedded_asset("/index.html");
    ASSERT_TRUE(root && index);
    EXPECT_EQ(root->body, index->body);
    EXPECT_EQ(root->content_type, "text/html; charset=utf-8");
    EXPECT_FALSE(app::load_embedded_asset("/missing.js"));
    EXPECT_FALSE(app::load_embedded_asset("index.html"));
}

// Reads the table entries themselves, because the claim is about the stored brotli field and not
// about the loaded body.
TEST(EmbeddedAssets, OnboardingStyleSheetPathsShareOneStream) {
    const app::EmbeddedAsset* a = nullptr;
    const app::EmbeddedAsset* b = nullptr;
    for (std::size_t i = 0; i < app::kEmbeddedAssetCount; ++i) {
        if (std::string_view(app::kEmbeddedAssets[i].path) == "/onboarding.css") a = &app::kEmbeddedAssets[i];
        if (std::string_view(app::kEmbeddedAssets[i].path) == "/setup/onboarding.css") b = &app::kEmbeddedAssets[i];
    }
    // Either pointer stays null if its path is not in the table, so this must hold before the
    // fields are read.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->brotli, b->brotli);
}

TEST(EmbeddedAssets, CatalogAndLicencesAsShipped) {
    // The catalog is compared whole, so a change in spacing, key order or a final line break
    // fails. The licence texts are only searched for a known phrase.
    EXPECT_EQ(app::load_embedded_asset("/firmware/catalog.json")->body,
              R"({"schema":2,"unavailable":true,"encryptedOnly":true,"items":[]})");
    EXPECT_NE(app::load_embedded_asset("/vendor/esptool-js-0.7.0/LICENSE")->body.find("Apache"), std::string::npos);
    EXPECT_NE(app::load_embedded_asset("/vendor/js-md5-0.8.3/LICENSE.txt")->body.find("Permission is hereby granted"), std::string::npos);
}

}  // namespace
