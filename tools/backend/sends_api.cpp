/*
 * Serves stored sends to whoever has the link: open_send checks expiry and the view budget, counts
 * the view and returns the encrypted data, which the share page then decrypts in the browser. The
 * page reads the key from the URL fragment and posts the id alone, so open_send only ever deals
 * with ciphertext. add_send_routes puts open_send in state.rpcs and serves the page at /share. The
 * page's script depends on the 404 and 410 statuses and on the reply's field names, so a change to
 * either side must be matched in the other.
 */
#include "internal.h"

#include "common/clock.h"

#include <fmt/format.h>

namespace backend {

namespace {

constexpr std::string_view SENDS_TABLE = "password_sends";

// Counts one view of a send and answers what the share page needs to decrypt it. It runs
// as its definer, so an anonymous caller reaches a row by its id alone.
Reply open_send(RpcContext& context, const json::Value& args) {
    // A missing p_id and one that isn't a string get the same 400, before any row is looked at.
    const json::Value* id = json::member(args, "p_id");
    if (id == nullptr || !id->is_string()) return rest_error(400, "22P02", "p_id must be a send id");
    // The loop takes rows by non-const reference, so the new view_count lands in the stored row
    // and counts against the next call.
    for (json::Value& row : context.state.rows[std::string(SENDS_TABLE)]) {
        const json::Value* row_id = json::member(row, "id");
        if (row_id == nullptr || *row_id != *id) continue;
        const json::Value* expires = json::member(row, "expires_at");
        // An absent or non-string expires_at leaves this empty, and the expiry check below is then
        // skipped.
        const auto expires_at =
            expires != nullptr && expires->is_string() ? clock_util::parse_rfc3339(expires->get<std::string>()) : std::nullopt;
        // A send is already expired at the exact moment of expires_at. Returning before the count
        // is touched means a late visit uses up no view.
        if (expires_at && *expires_at <= clock_util::now()) return rest_error(410, "P0001", "send expired");
        const std::int64_t max_views = row.value("max_views", std::int64_t{1});
        const std::int64_t views = row.value("view_count", std::int64_t{0});
        // With max_views 3 and view_count 2 this call passes and stores 3, and the next one gets
        // the 410. A row with neither field falls back to 1 and 0, so it opens once.
        if (views >= max_views) return rest_error(410, "P0001", "send has no views left");
        row["view_count"] = views + 1;
        // view_count in the reply includes this visit, so the first open of a three-view send
        // shows as 1 of 3 on the page.
        return json_reply(200, json::Value{{"data_enc", row.value("data_enc", "")},
                                           {"expires_at", expires != nullptr ? *expires : json::Value(nullptr)},
                                           {"max_views", max_views},
                                           {"view_count", views + 1}});
    }
    return rest_error(404, "P0002", "send not found");
}

// The share page: the id from the query, the key from the fragment (never sent anywhere),
// the row through open_send, decryption with WebCrypto.
constexpr std::string_view SHARE_PAGE = R"html(<!doctype html>
<html lang="es">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Tessarine · Send</title>
<style>
  body { font-family: system-ui, sans-serif; background: #0f172a; color: #e2e8f0; display: grid; place-items: center; min-height: 100vh; margin: 0; }
  main { background: #1e293b; border-radius: 12px; padding: 24px 28px; width: min(520px, 90vw); }
  h1 { font-size: 1.2rem; margin: 0 0 16px; }
  label { display: block; font-size: .8rem; color: #94a3b8; margin-top: 12px; }
  pre { background: #0f172a; border-radius: 8px; padding: 10px 12px; white-space: pre-wrap; word-break: break-all; margin: 4px 0 0; }
  #status.error { color: #fca5a5; }
</style>
</head>
<body>
<main>
  <h1>Tessarine · Send</h1>
  <p id="status">Abriendo el send…</p>
  <section id="content" hidden>
    <label>Contraseña</label><pre id="password"></pre>
    <label>Nota</label><pre id="note"></pre>
    <p id="views"></p>
  </section>
</main>
<script>
const ANON_KEY = __ANON_KEY__;
const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
const urlBytes = (text) => {
  let b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  while (b64.length % 4) b64 += '=';
  return bytes(b64);
};
const status = document.getElementById('status');
function fail(text) {
  status.textContent = text;
  status.className = 'error';
}
async function openSend() {
  const id = new URLSearchParams(location.search).get('id');
  const key = new URLSearchParams(location.hash.slice(1)).get('key');
  if (!id || !key) return fail('El enlace está incompleto.');
  const res = await fetch('/rest/v1/rpc/open_send', {
    method: 'POST',
    headers: { apikey: ANON_KEY, 'content-type': 'application/json' },
    body: JSON.stringify({ p_id: id }),
  });
  if (res.status === 404) return fail('Este send no existe o ha sido borrado.');
  if (res.status === 410) return fail('Este send ha caducado o ya no admite más visitas.');
  if (!res.ok) return fail(`No se pudo abrir el send (HTTP ${res.status}).`);
  const row = await res.json();
  try {
    const sealed = bytes(row.data_enc);
    const aesKey = await crypto.subtle.importKey('raw', urlBytes(key), 'AES-GCM', false, ['decrypt']);
    const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: sealed.slice(0, 12) }, aesKey, sealed.slice(12));
    const payload = JSON.parse(new TextDecoder().decode(plain));
    document.getElementById('password').textContent = payload.password;
    document.getElementById('note').textContent = payload.note;
    document.getElementById('views').textContent = `Visita ${row.view_count} de ${row.max_views}.`;
    document.getElementById('content').hidden = false;
    status.textContent = 'Send abierto.';
  } catch {
    fail('La clave del enlace no abre este send.');
  }
}
openSend().catch(() => fail('No se pudo abrir el send.'));
</script>
</body>
</html>
)html";

std::string share_page(const State& state) {
    // The template has no quotes around the placeholder, so the key has to arrive as a complete
    // JSON string literal, quotes included.
    std::string key = json::write(json::Value(state.config.anon_key));
    // Inside a script element "<" must not open a closing tag.
    std::string escaped;
    for (char c : key) escaped += c == '<' ? std::string("\\u003c") : std::string(1, c);
    std::string page(SHARE_PAGE);
    // Replaces the first occurrence only, which is enough while the template has a single
    // placeholder. If the placeholder were renamed in the page alone, find would return npos and
    // replace would throw std::out_of_range.
    page.replace(page.find("__ANON_KEY__"), std::string_view("__ANON_KEY__").size(), escaped);
    return page;
}

}  // namespace

void add_send_routes(httplib::Server& server, State& state) {
    {
        std::lock_guard lock(state.mutex);
        state.rpcs["open_send"] = open_send;
    }
    // Registered on the server directly instead of through add_route, so visits to the page are
    // neither recorded nor open to scripted answers. The handler keeps a reference to state, which
    // must outlive the server.
    server.Get("/share", [&state](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(share_page(state), "text/html; charset=utf-8");
    });
}

}  // namespace backend
