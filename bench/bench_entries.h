#pragma once

#include "vault/entry.h"
#include "vault/vault.h"

#include <fmt/format.h>

namespace bench {

// Field sizes of a lived-in vault: short titles and names, full URLs, a few lines of
// notes on some entries, custom fields on a few, a tag or two.
inline vault::EntryInput realistic_entry(int i) {
    vault::EntryInput e;
    e.title = fmt::format("Cuenta {} de servicio {}", i, i % 97);
    e.username = fmt::format("usuario.{}@correo.example", i);
    e.password = fmt::format("Xk9#mP2$vL{}qR7!", i);
    e.url = fmt::format("https://login.servicio{}.example.com/accounts/signin?continue=%2F{}", i % 500, i);
    if (i % 3 == 0)
        e.notes = fmt::format("Preguntas de seguridad: primera mascota, ciudad natal. Cuenta abierta en {}. "
                              "Contactar con soporte si se bloquea; el PIN de respaldo está en la caja fuerte.",
                              2000 + i % 25);
    e.category = (i % 4 == 0) ? "Trabajo" : "General";
    e.entry_type = "password";
    e.custom_fields = (i % 10 == 0) ? R"([{"name":"PIN","value":"4821","hidden":true},{"name":"Cliente","value":"A-77"}])"
                                    : "[]";
    e.tags = (i % 2 == 0) ? "trabajo, correo" : "personal";
    return e;
}

// Unlocks `v` under a random key and adds `count` realistic entries in one transaction.
inline void fill_vault(vault::Vault& v, int count) {
    std::array<std::uint8_t, crypto::KEY_LEN> raw;
    crypto::random_bytes(raw);
    v.install_key(crypto::SecretKey(raw));
    v.db.execute_batch("BEGIN").value();
    for (int i = 0; i < count; ++i) v.add_entry(realistic_entry(i)).value();
    v.db.execute_batch("COMMIT").value();
}

}  // namespace bench
