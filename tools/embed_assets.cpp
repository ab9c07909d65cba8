// Build-time generator: turns the front end's build output into a C++ source holding every
// file Brotli-compressed, keyed by its path in the page's address space.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string mime_for(const fs::path& file) {
    static const std::pair<const char*, const char*> TYPES[] = {
        {".html", "text/html"},          {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},            {".svg", "image/svg+xml"},    {".png", "image/png"},
        {".ico", "image/x-icon"},        {".json", "application/json"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},          {".txt", "text/plain"},       {".webp", "image/webp"},
        {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},      {".wasm", "application/wasm"},
        {".map", "application/json"},
    };
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : TYPES) {
        if (ext == suffix) return type;
    }
    return "application/octet-stream";
}

std::string base64(const unsigned char* data, int size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The policy-source form of a script's digest: 'sha256-<Base64>'.
std::string script_digest(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return "'sha256-" + base64(digest, static_cast<int>(length)) + "'";
}

std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(size);
    return out;
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: embed_assets <asset root> <output.cpp>\n");
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated from " << root.string() << "; do not edit.\n#include \"platform/assets.h\"\n\n"
        << "namespace platform::assets {\nnamespace {\n";
    std::ostringstream table;
    std::size_t index = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string packed = compress(bytes);
        if (packed.empty() && !bytes.empty()) {
            std::fprintf(stderr, "embed_assets: cannot compress %s\n", file.c_str());
            return 1;
        }
        out << "const unsigned char DATA_" << index << "[] = {";
        for (std::size_t i = 0; i < packed.size(); ++i) {
            out << (i % 24 == 0 ? "\n" : "") << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ',';
        }
        out << "0};\n";
        const std::string key = "/" + fs::relative(file, root).generic_string();
        const std::string mime = mime_for(file);
        const bool script = mime == "text/javascript";
        table << "    {" << cpp_string(key) << ", " << cpp_string(mime) << ", "
              << cpp_string(script ? script_digest(bytes) : std::string()) << ", {DATA_" << index << ", "
              << packed.size() << "}},\n";
        ++index;
    }
    out << "const Asset TABLE[] = {\n" << table.str() << "    {{}, {}, {}, {}},\n};\n}  // namespace\n\n"
        << "std::span<const Asset> table() { return {TABLE, " << index << "}; }\n\n}  // namespace platform::assets\n";

    const fs::path output = argv[2];
    const fs::path temp = output.string() + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) return 1;
    }
    fs::rename(temp, output);
    return 0;
}
