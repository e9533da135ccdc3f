// Presets as people keep them: written, read back strictly, planned
// against a rack.
#include "core/preset.h"
#include "core/values.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace core;

namespace {

// Three preamps meant to tell fields apart. Indices are 0-based here and 1-based in the text
// ("preamp 1" is index 0, "\"index\": 6" is index 5). The Kick gain 0x8C80 is written as
// "gain_code": 35968 and "gain_db": 12.5.
Preset sample()
{
    Preset p;
    p.model = "Birch";
    p.model_id = "KRVLBIR";
    p.rack = "Stage Right";
    p.saved = "2025-06-01T20:15:00Z";
    // Values that differ where a reader could mix them up.
    p.preamps.push_back({0, true, "Kick", true, 84, 0x8C80, true, false});
    p.preamps.push_back({5, true, "Snare Top", true, 80, 0x9100, false, true});
    // An unnamed preamp (has_name false, empty name) at index 63, with gain 0x6C00, which is -20
    // dB.
    p.preamps.push_back({63, false, "", true, 7, 0x6C00, false, false});
    return p;
}

// Replaces only the first match of `from`. If `from` is absent, the call records a non-fatal
// failure naming it and returns the text unchanged, so a stale pattern shows up by name instead of
// only as a document that was wrongly accepted.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

// Round trip through a real file: mkstemp creates it, the descriptor is closed at once, and
// write_preset and read_preset then work by path alone.
TEST(CorePreset, WrittenAndReadBackWhole)
{
    const Preset p = sample();
    char path[] = "/tmp/ctl-preset-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string error;
    ASSERT_TRUE(write_preset(path, p, &error)) << error;
    Preset back;
    ASSERT_TRUE(read_preset(path, &back, &error)) << error;
    // The file is unlinked before the field checks, so a failing EXPECT below still leaves no file
    // behind.
    unlink(path);
    EXPECT_EQ(back.model, "Birch");
    EXPECT_EQ(back.model_id, "KRVLBIR");
    EXPECT_EQ(back.rack, "Stage Right");
    ASSERT_EQ(back.preamps.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.preamps[i].index, p.preamps[i].index);
        EXPECT_EQ(back.preamps[i].has_name, p.preamps[i].has_name);
        EXPECT_EQ(back.preamps[i].name, p.preamps[i].name);
        EXPECT_EQ(back.preamps[i].type, p.preamps[i].type);
        EXPECT_EQ(back.preamps[i].gain, p.preamps[i].gain);
        EXPECT_EQ(back.preamps[i].pad, p.preamps[i].pad);
        EXPECT_EQ(back.preamps[i].phantom, p.preamps[i].phantom);
    }
    // A path that cannot be opened gives false and an error holding "cannot read".
    EXPECT_FALSE(read_preset("/nonexistent/preset.json", &back, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST(CorePreset, BadDocumentsAreRefusedWithOneLine)
{
    // The unchanged text must parse first, so each row below is a single edit away from a valid
    // preset and its refusal comes from that edit alone.
    const std::string good = preset_text(sample());
    Preset p;
    std::string error;
    ASSERT_TRUE(parse_preset(good, &p, &error)) << error;
    // Every "\"pad\": true" match is Kick's (preamp 1). Replacing "\"index\": 6" with 1 gives
    // Snare Kick's index, and 65 is out of range. Setting "gain_db" to 30 no longer matches
    // gain_code 35968 (+12.5 dB). The ü row is 33 characters: one ü plus 32 x.
    struct Row {
        std::string text;
        const char *error_part;
    } rows[] = {
        {good.substr(0, good.size() / 2), "not a preset"},
        {good.substr(0, good.size() - 3), "expected near end of file"},
        {"", "not a preset"},
        {"[1, 2]", "not a JSON object"},
        {replaced(good, "korvel-ostrand-preset", "other-preset"), "\"format\""},
        {replaced(good, "\"version\": 1", "\"version\": 2"), "preset version 2 is newer"},
        {replaced(good, "\"version\": 1", "\"version\": \"1\""), "\"version\""},
        {replaced(good, "\"rack\":", "\"colour\": \"red\", \"rack\":"), "unknown field \"colour\""},
        {replaced(good, "\"pad\": true", "\"pad\": true, \"hpf\": 80"), "preamp 1: unknown field \"hpf\""},
        {replaced(good, "\"model\": \"Birch\"", "\"model\": \"Larch\""), "none of Aster, Birch, Cedar"},
        {replaced(good, "\"model_id\": \"KRVLBIR\"", "\"model_id\": \"KRVLAST\""), "disagree"},
        {replaced(good, "\"index\": 6", "\"index\": 1"), "preamp 1 is listed twice"},
        {replaced(good, "\"index\": 6", "\"index\": 65"), "\"index\""},
        {replaced(good, "\"gain_code\": 35968", "\"gain_code\": 70000"), "\"gain_code\""},
        {replaced(good, "\"gain_db\": 12.5", "\"gain_db\": 30"), "disagree"},
        {replaced(good, "\"pad\": true", "\"pad\": \"yes\""), "\"pad\" must be true or false"},
        {replaced(good, "\"name\": \"Kick\"", "\"name\": \"Kick.In\""), "not a channel name"},
        {replaced(good, "\"name\": \"Kick\"", "\"name\": \"\u20acuro\""),
         "preamp 1: name \"\xE2\x82\xACuro\" has a character outside Latin-1"},
        // 33 characters, 34 bytes as UTF-8: too long for a rack.
        {replaced(good, "\"name\": \"Kick\"", "\"name\": \"\u00fc" + std::string(32, 'x') + "\""),
         "not a channel name"},
        {replaced(good, "\"phantom\": false", "\"phantom\": false, \"phantom\": true"), "duplicate"},
        {replaced(good, "\"pad\": true,", ""), "\"pad\" is missing"},
    };
    // Each row must be refused, its error must contain the expected fragment, and the error must
    // be a single line with no '\n'.
    for (const Row &row : rows) {
        EXPECT_FALSE(parse_preset(row.text, &p, &error)) << row.error_part;
        EXPECT_NE(error.find(row.error_part), std::string::npos) << row.error_part << " / got: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// A minimal hand-written document. It has no model_id, rack, name or gain_code, and the model is
// lowercase. parse_preset fills in the id from the model name, turns the 1-based "index": 2 into
// 1, and takes the gain from gain_db alone.
TEST(CorePreset, HandWrittenGainsInDbOnly)
{
    Preset p;
    std::string error;
    ASSERT_TRUE(parse_preset(R"({"format": "korvel-ostrand-preset", "version": 1, "model": "cedar",
        "preamps": [{"index": 2, "gain_db": -7.5, "pad": false, "phantom": false}]})",
                             &p, &error))
        << error;
    EXPECT_EQ(p.model_id, "KRVLCED");
    ASSERT_EQ(p.preamps.size(), 1u);
    EXPECT_EQ(p.preamps[0].index, 1);
    // Worked: -7.5 dB × 256 steps per dB = 1920 = 0x780 below the 0 dB code 0x8000.
    EXPECT_EQ(p.preamps[0].gain, 0x8000 - 0x780);
    EXPECT_FALSE(p.preamps[0].has_name);
}

TEST(CorePreset, ANameNoPresetHoldsIsLeftOutAndTheFileStaysLoadable)
{
    // PreampInfo is filled as {type, gain, pad, phantom, name}.
    std::vector<PreampInfo> rack(3);
    rack[0] = {84, 0x8C80, true, false, "Kick"};
    rack[1] = {84, 0x9000, false, true, "Vox.1"};  // a dot: no preset name
    rack[2] = {7, 0x8000, false, false, ""};
    std::vector<int> left_out;
    // The rack name "Vox.1" fails the channel-name check. Its 0-based index 1 goes into left_out,
    // and the preamp is still saved without a name but with its gain and phantom.
    const Preset p = preset_from_rack("Aster", "Stage Left", "", rack, &left_out);
    EXPECT_EQ(left_out, std::vector<int>{1});
    Preset back;
    std::string error;
    ASSERT_TRUE(parse_preset(preset_text(p), &back, &error)) << error;
    ASSERT_EQ(back.preamps.size(), 3u);
    EXPECT_TRUE(back.preamps[0].has_name);
    EXPECT_FALSE(back.preamps[1].has_name);
    EXPECT_EQ(back.preamps[1].gain, 0x9000);
    EXPECT_TRUE(back.preamps[1].phantom);
}

// A rack can hold gains at its range's ends or outside the range (turned
// there on the rack, or by another controller): saved, they load back onto
// the same rack, changing nothing.
TEST(CorePreset, WhatARackHoldsLoadsBackOntoIt)
{
    // Type 84 spans 0x6C00–0xBC00 (-20 to +60 dB), and type 80 starts at 0x8500 (+5 dB). Type 7
    // rows use the lowest and highest 16-bit codes (-128 dB and about +127.996 dB).
    struct Row {
        uint32_t type;
        uint16_t gain;
        const char *what;
    } rows[] = {
        {84, 0x6C00, "type 84 at its bottom end, -20 dB"},
        {84, 0xBC00, "type 84 at its top end, +60 dB"},
        {80, 0x8500, "type 80 at its bottom end, +5 dB"},
        {84, 0x6C01, "type 84 a step above its bottom end"},
        {84, 0xBBFF, "type 84 a step below its top end"},
        {80, 0x8000, "type 80 below its range, 0 dB"},
        {84, 0x6BFF, "type 84 a step below its range"},
        {84, 0xBC01, "type 84 a step above its range"},
        {7, 0x0000, "type 7 at the lowest code"},
        {7, 0xFFFF, "type 7 at the highest code"},
    };
    for (const Row &row : rows) {
        const std::vector<PreampInfo> rack = {{row.type, row.gain, false, true, "Kick"},
                                              {84, 0x8000, true, false, "Snare"}};
        // The left_out pointer is optional and omitted here.
        const Preset saved = preset_from_rack("Aster", "Stage Left", "", rack);
        Preset back;
        std::string error;
        ASSERT_TRUE(parse_preset(preset_text(saved), &back, &error)) << row.what << ": " << error;
        PresetPlan plan;
        std::string why;
        // Planned against the same rack, even an out-of-range gain is not refused and gives no
        // changes, because nothing differs.
        EXPECT_EQ(plan_preset(back, "Aster", "Stage Left", rack, false, &plan, &why), PresetRefusal::None)
            << row.what << ": " << why;
        EXPECT_TRUE(plan.changes.empty()) << row.what;

        // Loaded after a change elsewhere on that preamp, the gain it holds
        // goes along unchanged.
        std::vector<PreampInfo> since = rack;
        since[0].phantom = false;
        EXPECT_EQ(plan_preset(back, "Aster", "Stage Left", since, false, &plan, &why), PresetRefusal::None)
            << row.what << ": " << why;
        ASSERT_EQ(plan.changes.size(), 1u) << row.what;
        EXPECT_EQ(plan.changes[0].to.gain, row.gain) << row.what;
        EXPECT_TRUE(plan.changes[0].to.phantom) << row.what;
    }
}

// Names are UTF-8 in a preset and Latin-1 on the rack: 32 characters fit
// however many bytes UTF-8 needs for them.
TEST(CorePreset, NamesKeepLatin1CharactersAndTheirLimit)
{
    // 16 × "Mü" is 32 characters but 48 UTF-8 bytes, so it is still within the rack's 32-character
    // limit.
    std::string long_name;
    for (int i = 0; i < 16; ++i)
        long_name += "M\xC3\xBC";
    std::vector<PreampInfo> rack(2);
    rack[0] = {84, 0x8C80, true, false, "M\xC3\xBCller"};
    rack[1] = {84, 0x9000, false, true, long_name};
    std::vector<int> left_out;
    const Preset p = preset_from_rack("Aster", "B\xC3\xBChne", "", rack, &left_out);
    EXPECT_TRUE(left_out.empty());
    const std::string text = preset_text(p);
    EXPECT_NE(text.find("\"rack\": \"B\xC3\xBChne\""), std::string::npos) << text;
    Preset back;
    std::string error;
    ASSERT_TRUE(parse_preset(text, &back, &error)) << error;
    ASSERT_EQ(back.preamps.size(), 2u);
    EXPECT_EQ(back.preamps[0].name, "M\xC3\xBCller");
    EXPECT_EQ(back.preamps[1].name, long_name);
}

// The plan the window and "load" share: what changes, what turns +48 V on,
// and every refusal before anything is sent.
TEST(CorePreset, PlanAgainstTheRack)
{
    // The rack: a type 84 (pad), a type 80 (pad, +5 dB floor), a type 7 (none).
    const std::vector<PreampInfo> rack = {{84, 0x8000, false, false, "Kick"},
                                          {80, 0x9000, true, true, "Snare"},
                                          {7, 0x8000, false, false, "Line"}};
    // Builds a Birch preset with no rack name, so only the preamp list differs between calls.
    auto preset = [](std::vector<PresetPreamp> preamps) {
        Preset p;
        p.model = "Birch";
        p.model_id = "KRVLBIR";
        p.preamps = preamps;
        return p;
    };
    PresetPlan plan;
    std::string why;

    // Gain up and +48 V on at 1, a new name at 3, 2 as it is.
    ASSERT_EQ(plan_preset(preset({{0, false, "", false, 0, 0x8C00, false, true},
                                  {1, true, "Snare", false, 0, 0x9000, true, true},
                                  {2, true, "Keys", false, 0, 0x8000, false, false}}),
                          "Birch", "Stage Right", rack, false, &plan, &why),
              PresetRefusal::None)
        << why;
    // Preamp 1 goes from 0x8000 to 0x8C00 (0xC00 / 256 = +12 dB) with phantom off to on. Preamp 2
    // matches the rack in every field, so it gives no change. Preamp 3 is only renamed.
    ASSERT_EQ(plan.changes.size(), 2u);
    EXPECT_EQ(change_text(plan.changes[0]), "preamp 1: gain 0.0 -> +12.0 dB, +48 V off -> on");
    // `state` and `name` mark which kind of change a step carries, and change_text lists only
    // those parts.
    EXPECT_TRUE(plan.changes[0].state);
    EXPECT_FALSE(plan.changes[0].name);
    EXPECT_EQ(change_text(plan.changes[1]), "preamp 3: name \"Line\" -> \"Keys\"");
    EXPECT_FALSE(plan.changes[1].state);
    // turning_on holds the 0-based indices whose phantom goes from off to on.
    EXPECT_EQ(plan.turning_on, std::vector<int>{0});

    // Worked: 0x8400 is +4 dB, one dB under type 80's 0x8500 floor. 0xBC01 is one step above type
    // 84's top of 0xBC00.
    struct Row {
        std::vector<PresetPreamp> preamps;
        const char *model;
        bool any_model;
        PresetRefusal want;
        const char *why_part;
    } rows[] = {
        {{{0, false, "", false, 0, 0x8000, false, false}}, "Aster", false, PresetRefusal::OtherModel,
         "the preset is for a Birch rack and \"Stage Right\" is an Aster; nothing was changed"},
        {{{3, false, "", false, 0, 0x8000, false, false}}, "Birch", false, PresetRefusal::NoSuchPreamp,
         "the preset has preamp 4 and \"Stage Right\" has preamps 1-3"},
        {{{2, false, "", false, 0, 0x8000, true, false}}, "Birch", false, PresetRefusal::Unusable,
         "preamp 3 has a pad on, and on \"Stage Right\" it is type 7 without one"},
        // +4 dB is below type 80's floor, though fine for the others.
        {{{1, false, "", false, 0, 0x8400, false, false}}, "Birch", false, PresetRefusal::Unusable,
         "gain +4.0 dB is out of range for preamp 2"},
        {{{0, false, "", false, 0, 0xBC01, false, false}}, "Birch", false, PresetRefusal::Unusable,
         "out of range for preamp 1"},
    };
    for (const Row &row : rows) {
        // A leftover entry is pushed first, so each refusal must be seen to empty `changes` and
        // `turning_on` rather than leave them as they were.
        plan.changes.push_back({});
        EXPECT_EQ(plan_preset(preset(row.preamps), row.model, "Stage Right", rack, row.any_model, &plan, &why),
                  row.want)
            << row.why_part;
        EXPECT_NE(why.find(row.why_part), std::string::npos) << why;
        // Every refusal message also says that nothing was changed.
        EXPECT_NE(why.find("nothing was changed"), std::string::npos) << why;
        EXPECT_TRUE(plan.changes.empty() && plan.turning_on.empty()) << row.why_part;
    }
    // Another model's preset is planned like its own when asked to be.
    EXPECT_EQ(plan_preset(preset({{0, false, "", false, 0, 0x8800, false, false}}), "Aster", "Stage Right", rack,
                          true, &plan, &why),
              PresetRefusal::None);
    EXPECT_EQ(plan.changes.size(), 1u);
}
