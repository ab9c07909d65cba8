// Answers of the backend: the token answer and error bodies. The first two bytes are the
// HTTP status of the error answer.
#include "cloud/auth.h"
#include "cloud/client.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    (void)cloud::auth::parse_token_response(input);
    (void)cloud::auth::jwt_needs_refresh(input);
    if (size >= 2) {
        http::Response response;
        response.status = 100 + (data[0] << 8 | data[1]) % 500;
        response.body = std::string(input.substr(2));
        response.body_complete = (data[0] & 1) == 0;
        (void)cloud::client::friendly_cloud_error(response, cloud::auth::CTX_LOGIN);
    }
    return 0;
}
