// The music library's scan of a folder of 2,000 small tagged songs, in seconds: the first
// scan (every file opened, tags read, first audio decoded, index written) and a rescan
// of the unchanged folder (a walk and the index's signatures only). The folder is made
// on first use: one short MP3 from the ffmpeg tool, written 2,000 times under its own
// ID3 tag (title, album, artist, track) in 100 album folders.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/audio/testing/AudioFixtures.h"
#include "platform/media/MediaLibrary.h"

namespace {

namespace fx = audio::testing;
constexpr int kSongs = 2000;
constexpr int kSongsPerAlbum = 20;

void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xff);
}

// An ID3v2.3 tag of text frames (ISO-8859-1 text).
std::string id3Tag(const std::vector<std::pair<std::string, std::string>>& frames) {
    std::string body;
    for (const auto& [id, text] : frames) {
        body += id;
        put32(body, uint32_t(text.size() + 1));
        body += std::string(2, '\0');
        body += '\0';  // encoding: ISO-8859-1
        body += text;
    }
    std::string tag = "ID3";
    tag += char(3);
    tag += char(0);
    tag += char(0);
    uint32_t n = uint32_t(body.size());
    for (int shift = 21; shift >= 0; shift -= 7) tag += char((n >> shift) & 0x7f);  // sync-safe size
    return tag + body;
}

struct Folder {
    fx::TempDir dir;
    std::string music;
};

Folder& folder() {
    static Folder* f = [] {
        auto* made = new Folder;
        made->music = made->dir.file("Music");
        std::string audio = made->dir.file("audio.mp3");
        fx::run(
            "ffmpeg -nostdin -y -f lavfi -i sine=f=440:d=1 -c:a libmp3lame -b:a 64k -write_id3v2 0 -fflags "
            "+bitexact " +
            fx::shellQuoted(audio));
        std::ifstream in(audio, std::ios::binary);
        std::string frames((std::istreambuf_iterator<char>(in)), {});
        for (int i = 0; i < kSongs; ++i) {
            int album = i / kSongsPerAlbum, track = i % kSongsPerAlbum + 1;
            std::string dir =
                made->music + "/Artist " + std::to_string(album % 10) + "/Album " + std::to_string(album);
            std::filesystem::create_directories(dir);
            std::ofstream out(dir + "/" + std::to_string(track) + ".mp3", std::ios::binary);
            out << id3Tag({{"TIT2", "Song " + std::to_string(i)},
                           {"TALB", "Album " + std::to_string(album)},
                           {"TPE1", "Artist " + std::to_string(album % 10)},
                           {"TRCK", std::to_string(track) + "/" + std::to_string(kSongsPerAlbum)}})
                << frames;
        }
        return made;
    }();
    return *f;
}

void BM_MusicLibraryFirstScan(benchmark::State& state) {
    Folder& f = folder();
    const std::string index = f.dir.file("first.sqlite");
    for (auto _ : state) {
        state.PauseTiming();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(index + suffix);
        auto library = media::MediaLibrary::open(f.music, index);
        state.ResumeTiming();
        auto result = (*library)->scan();
        if (!result.ok() || result->added != kSongs) state.SkipWithError("not every song was indexed");
    }
    state.counters["songs"] = kSongs;
}
BENCHMARK(BM_MusicLibraryFirstScan)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_MusicLibraryRescan(benchmark::State& state) {
    Folder& f = folder();
    const std::string index = f.dir.file("rescan.sqlite");
    auto library = media::MediaLibrary::open(f.music, index);
    (void)(*library)->scan();
    for (auto _ : state) {
        auto result = (*library)->scan();
        if (!result.ok() || result->unchanged != kSongs) state.SkipWithError("the rescan read files again");
    }
    state.counters["songs"] = kSongs;
}
BENCHMARK(BM_MusicLibraryRescan)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(10);

// Opening a library whose index is there: what the app pays at launch before any scan.
void BM_MusicLibraryOpenAndListAlbums(benchmark::State& state) {
    Folder& f = folder();
    const std::string index = f.dir.file("open.sqlite");
    {
        auto library = media::MediaLibrary::open(f.music, index);
        (void)(*library)->scan();
    }
    for (auto _ : state) {
        auto library = media::MediaLibrary::open(f.music, index);
        benchmark::DoNotOptimize((*library)->albums());
    }
}
BENCHMARK(BM_MusicLibraryOpenAndListAlbums)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(10);

}  // namespace
