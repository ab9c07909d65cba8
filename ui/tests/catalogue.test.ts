import i18next from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import keyList from './fixtures/catalogue-keys.txt?raw';
import { DEFAULT_SHORTCUTS, LANGUAGES, LANGUAGE_STORAGE_KEY, i18nOptions, resources } from '../src/core/shortcuts';

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(key, v);
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv);
  }
  return out;
}

const es = flatten(resources.es.translation as Tree);
const en = flatten(resources.en.translation as Tree);
const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

const EXPECTED_KEYS = keyList.trim().split('\n');

const GROUP_COUNTS: Record<string, number> = {
  common: 16, app: 1, onboarding: 16, sidebar: 15, quickAccess: 7, update: 9, login: 20, oauth: 12, unlock: 30,
  mfaLogin: 6, settings: 125, mainWindow: 58, entryCard: 30, entryDetail: 32, entryDialog: 75, generator: 30,
  health: 30, trash: 9, importExport: 58, audit: 28, mfa: 20, cloud: 12, backup: 19, errorBoundary: 2, team: 51,
  teamSearch: 8, send: 32,
};

const PLURALS = [
  'settings.security.recovery.remaining', 'mainWindow.securityAlertBody', 'mainWindow.selected',
  'mainWindow.bulkDeleteConfirm', 'entryDialog.dupWarning', 'health.analyzed', 'health.issues.reusedDesc',
  'health.hibp.found', 'trash.deleteForeverConfirm', 'importExport.import.success', 'importExport.backup.restored',
  'mfa.activeStatus', 'audit.codesDetail',
];

// Keys whose screens fill placeholders, with the names they pass.
const PLACEHOLDERS: Array<[string, string[]]> = [
  ['sidebar.deleteCategoryConfirm', ['name']],
  ['mainWindow.lockTitle', ['shortcut']],
  ['settings.shortcuts.taken', ['label', 'shortcut']],
  ['audit.codesDetail_other', ['count']],
  ['mainWindow.newEntryTitle', ['shortcut']],
  ['mainWindow.deleteConfirm', ['title']],
  ['mainWindow.filterLabel', ['count', 'label']],
  ['entryCard.clearsIn', ['seconds']],
  ['entryCard.oldPassword', ['days']],
  ['entryDetail.clearsIn', ['seconds']],
  ['entryDetail.passwordHistory', ['count']],
  ['entryDialog.history', ['count']],
  ['entryDialog.dupWarning_one', ['count', 'titles']],
  ['entryDialog.dupWarning_other', ['count', 'titles']],
  ['entryDialog.hibp.found', ['count']],
  ['entryDialog.quickGen.length', ['n']],
  ['generator.vocabulary', ['count']],
  ['health.issues.oldDesc', ['days']],
  ['trash.deletedAgo', ['when']],
  ['trash.purgeConfirm', ['title']],
  ['importExport.csv.downloaded', ['filename']],
  ['importExport.backup.savedAs', ['filename']],
  ['importExport.import.report', ['count']],
  ['importExport.import.leftOut', ['count']],
  ['importExport.import.leftUnsupported', ['count']],
  ['importExport.import.leftUnreadable', ['count']],
  ['importExport.import.leftRefused', ['count']],
  ['importExport.import.notCarried', ['kinds']],
  ['mfa.removeConfirm', ['name']],
  ['settings.security.recovery.downloaded', ['file']],
  ['settings.security.recovery.generatedOn', ['date']],
  ['settings.shortcuts.globalRegisterFail', ['error']],
  ['team.inviteEmailFailed', ['error']],
  ['entryDialog.secretLoadFailed', ['error']],
  ['team.createdBy', ['name']],
  ['team.deleteConfirm', ['name']],
  ['team.entries', ['count']],
  ['team.membersCount', ['count']],
  ['team.audit.member_role_changed', ['actor', 'role', 'target']],
  ['teamSearch.foundCount', ['count', 'total']],
  ['teamSearch.unread', ['error', 'name']],
  ['teamSearch.noResults', ['query']],
  ['send.expireWarning', ['date']],
  ['send.expiresOn', ['date']],
  ['send.viewsCount', ['max', 'used']],
  ...PLURALS.flatMap((k): Array<[string, string[]]> => [
    [`${k}_one`, ['count']],
    [`${k}_other`, k === 'entryDialog.dupWarning' ? ['count', 'titles'] : ['count']],
  ]).filter(([k]) => !k.startsWith('entryDialog.dupWarning')),
];

const PLACEHOLDER_NAMES = [
  'count', 'actor', 'target', 'name', 'date', 'error', 'title', 'titles', 'seconds', 'days', 'total', 'filename',
  'file', 'shortcut', 'label', 'n', 'when', 'role', 'query', 'used', 'max', 'kinds',
];

// key, Spanish, English: texts given word for word
const GIVEN: Array<[string, string, string]> = [
  ["common.appName", "Tessarine", "Tessarine"],
  ["common.save", "Guardar", "Save"],
  ["common.saving", "Guardando…", "Saving…"],
  ["common.cancel", "Cancelar", "Cancel"],
  ["common.close", "Cerrar", "Close"],
  ["common.edit", "Editar", "Edit"],
  ["common.copy", "Copiar", "Copy"],
  ["common.confirm", "Confirmar", "Confirm"],
  ["common.loading", "Cargando…", "Loading…"],
  ["common.back", "← Volver", "← Back"],
  ["common.yes", "Sí", "Yes"],
  ["common.no", "No", "No"],
  ["common.show", "Ver", "Show"],
  ["common.hide", "Ocultar", "Hide"],
  ["common.add", "+ Añadir", "+ Add"],
  ["common.na", "—", "—"],
  ["app.tagline", "Gestor de contraseñas seguro", "Secure password manager"],
  ["errorBoundary.message", "Algo salió mal", "Something went wrong"],
  ["errorBoundary.retry", "Reintentar", "Retry"],
  ["update.available", "Nueva versión disponible", "New version available"],
  ["update.changelog", "Novedades", "What's new"],
  ["update.downloading", "Descargando actualización…", "Downloading update…"],
  ["update.downloadComplete", "Actualización descargada. Reinicia para aplicarla.", "Update downloaded. Restart to apply."],
  ["update.downloadError", "Error al descargar la actualización.", "Error downloading update."],
  ["update.restartNow", "Reiniciar ahora", "Restart now"],
  ["update.downloadingBtn", "Descargando…", "Downloading…"],
  ["update.updateNow", "Actualizar ahora", "Update now"],
  ["update.later", "Más tarde", "Later"],
  ["sidebar.error", "Error", "Error"],
  ["unlock.errorMinChars", "La contraseña debe tener al menos 8 caracteres", "Password must be at least 8 characters"],
  ["unlock.errorMismatch", "Las contraseñas no coinciden", "Passwords do not match"],
  ["unlock.errorCode", "Introduce el código de 6 dígitos", "Enter the 6-digit code"],
  ["settings.account.avatarInvalidType", "Por favor elige un archivo de imagen.", "Please choose an image file."],
  ["settings.security.pwMismatch", "Las contraseñas nuevas no coinciden.", "New passwords do not match."],
  ["settings.security.pwTooShort", "La contraseña nueva debe tener al menos 8 caracteres.", "New password must be at least 8 characters."],
  ["settings.shortcuts.globalRegisterFail", "No se pudo registrar el atajo: {{error}}. Otra app puede tenerlo en uso.", "Could not register shortcut: {{error}}. Another app may already use it."],
  ["entryCard.copyError", "✕ Error", "✕ Error"],
  ["importExport.backup.mismatch", "Las contraseñas no coinciden", "Passwords do not match"],
  ["audit.events.unlock_fail", "Intento fallido", "Failed attempt"],
  ["audit.events.auto_backup_error", "Error en backup", "Backup error"],
  ["cloud.error", "Error", "Error"],
  ["cloud.errors", "Errores", "Errors"],
  ["team.inviteEmailFailed", "Invitación creada, pero el email no se pudo enviar ({{error}}). Copia el enlace manual de abajo y mándaselo tú.", "Invitation created, but the email couldn't be sent ({{error}}). Copy the manual link below and send it yourself."],
  ["onboarding.welcome.title", "Bienvenido a Tessarine", "Welcome to Tessarine"],
  ["onboarding.tour.sidebar.title", "Categorías y favoritos", "Categories and favorites"],
  ["onboarding.tour.search.title", "Búsqueda rápida", "Quick search"],
  ["onboarding.tour.newEntry.title", "Tu primera contraseña", "Your first password"],
  ["onboarding.tour.health.title", "Comprobación de salud", "Health check"],
  ["onboarding.tour.settings.title", "Ajustes y seguridad", "Settings and security"],
  ["quickAccess.title", "Tessarine — Acceso rápido", "Tessarine — Quick Access"],
  ["mfaLogin.title", "Verificación 2FA", "Two-Factor Verification"],
  ["settings.title", "Ajustes", "Settings"],
  ["settings.discord.title", "Vincular cuenta de Discord", "Link your Discord account"],
  ["settings.security.recovery.title", "Códigos de recuperación", "Recovery codes"],
  ["settings.shortcuts.title", "Atajos de teclado", "Keyboard shortcuts"],
  ["settings.extension.title", "Extensión de navegador", "Browser extension"],
  ["settings.language.title", "Idioma", "Language"],
  ["entryDialog.fields.title", "Título *", "Title *"],
  ["entryDialog.quickGen.title", "Generador rápido", "Quick generator"],
  ["generator.title", "Generador", "Generator"],
  ["health.title", "🛡 Salud del vault", "🛡 Vault health"],
  ["health.hibp.title", "Comprobar filtraciones", "Check breaches"],
  ["trash.title", "Papelera", "Trash"],
  ["importExport.title", "Importar / Exportar", "Import / Export"],
  ["audit.title", "Auditoría de accesos", "Access audit"],
  ["mfa.title", "Autenticación de dos factores (2FA)", "Two-Factor Authentication (2FA)"],
  ["cloud.title", "Cloud & Sync", "Cloud & Sync"],
  ["backup.title", "Backup automático", "Auto backup"],
  ["teamSearch.title", "Buscar en categorías de equipo", "Search team categories"],
  ["send.title", "Compartir contraseña", "Share password"],
  ["trash.deleteForeverConfirm_one", "¿Eliminar {{count}} entrada definitivamente?", "Delete {{count}} entry permanently?"],
  ["trash.deleteForeverConfirm_other", "¿Eliminar {{count}} entradas definitivamente?", "Delete {{count}} entries permanently?"],
  ["importExport.import.success_one", "✓ {{count}} entrada importada correctamente", "✓ {{count}} entry imported successfully"],
  ["importExport.import.success_other", "✓ {{count}} entradas importadas correctamente", "✓ {{count}} entries imported successfully"],
  ["mfa.desc", "El 2FA añade una capa extra de seguridad: al iniciar sesión, además de tu contraseña, se te pedirá un código de 6 dígitos generado por tu aplicación de autenticación.", "2FA adds an extra layer of security: when signing in, in addition to your password, you'll be asked for a 6-digit code generated by your authenticator app."],
  ["mfa.loading", "Cargando…", "Loading…"],
  ["mfa.activeStatus_one", "2FA activado — {{count}} factor verificado", "2FA enabled — {{count}} verified factor"],
  ["mfa.activeStatus_other", "2FA activado — {{count}} factores verificados", "2FA enabled — {{count}} verified factors"],
  ["mfa.inactiveStatus", "2FA desactivado", "2FA disabled"],
  ["mfa.factorType", "Autenticador TOTP", "TOTP Authenticator"],
  ["mfa.factorTypePhone", "Autenticador SMS", "SMS Authenticator"],
  ["mfa.verified", "✓ Verificado", "✓ Verified"],
  ["mfa.remove", "Eliminar", "Remove"],
  ["mfa.addFactor", "+ Añadir autenticador", "+ Add authenticator"],
  ["mfa.scanDesc", "Escanea el código QR con tu aplicación de autenticación (Google Authenticator, Authy, etc.) y luego introduce el código de 6 dígitos para confirmar la activación.", "Scan the QR code with your authenticator app (Google Authenticator, Authy, etc.) then enter the 6-digit code to confirm activation."],
  ["mfa.manualKey", "Clave manual (si no puedes escanear):", "Manual key (if you can't scan):"],
  ["mfa.verificationCode", "Código de verificación", "Verification code"],
  ["mfa.verifying", "Verificando…", "Verifying…"],
  ["mfa.activate", "Activar 2FA", "Enable 2FA"],
  ["mfa.removeConfirm", "¿Desactivar el factor {{name}}?", "Disable factor {{name}}?"],
  ["mfa.removed", "Factor eliminado", "Factor removed"],
  ["mfa.activated", "2FA activado correctamente", "2FA enabled successfully"],
];

describe('catalogue', () => {
  it('holds the same 734 keys in both languages', () => {
    expect([...es.keys()].sort()).toEqual([...EXPECTED_KEYS].sort());
    expect([...en.keys()].sort()).toEqual([...EXPECTED_KEYS].sort());
  });

  it('has the group sizes of the design', () => {
    const counts: Record<string, number> = {};
    for (const key of es.keys()) counts[key.split('.')[0]] = (counts[key.split('.')[0]] ?? 0) + 1;
    expect(counts).toEqual(GROUP_COUNTS);
  });

  it('uses the same placeholders per key in both languages, from the known names only', () => {
    for (const [key, text] of es) {
      expect(placeholders(en.get(key)!), key).toEqual(placeholders(text));
      for (const name of placeholders(text)) expect(PLACEHOLDER_NAMES, key).toContain(name);
    }
    for (const name of PLACEHOLDER_NAMES) expect([...es.values()].some((t) => t.includes(`{{${name}}}`)), name).toBe(true);
  });

  it.each(PLACEHOLDERS)('%s takes %j', (key, names) => {
    expect(placeholders(es.get(key)!)).toEqual(names);
    expect(placeholders(en.get(key)!)).toEqual(names);
  });

  it('has exactly the thirteen plural pairs', () => {
    const pluralKeys = [...es.keys()].filter((k) => /_(one|other)$/.test(k)).sort();
    expect(pluralKeys).toEqual(PLURALS.flatMap((k) => [`${k}_one`, `${k}_other`]).sort());
  });

  it.each(GIVEN)('%s reads as given', (key, esText, enText) => {
    expect(es.get(key)).toBe(esText);
    expect(en.get(key)).toBe(enText);
  });

  it('exports the languages and default shortcuts', () => {
    expect(LANGUAGES).toEqual([
      { code: 'es', label: 'Español' },
      { code: 'en', label: 'English' },
    ]);
    expect(DEFAULT_SHORTCUTS).toEqual({ search: 'Ctrl+F', newEntry: 'Ctrl+N', lock: 'Ctrl+L', quickAccess: 'Ctrl+Shift+Space' });
  });
});

describe('i18n', () => {
  // importing the app's instance already cached the test browser's language
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  async function start(stored: string | null, browser: string[]) {
    if (stored !== null) localStorage.setItem(LANGUAGE_STORAGE_KEY, stored);
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(browser);
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(browser[0] ?? '');
    const instance = i18next.createInstance();
    await instance.use(LanguageDetector).init(i18nOptions);
    return instance;
  }

  const CASES: Array<{ stored: string | null; browser: string[]; expected: string }> = [
    { stored: null, browser: ['es-MX', 'en-US'], expected: 'es' },
    { stored: null, browser: ['fr-FR'], expected: 'es' },
    { stored: null, browser: ['fr-FR', 'en-GB'], expected: 'en' },
    { stored: 'en', browser: ['es-ES'], expected: 'en' },
    { stored: 'es', browser: ['en-US'], expected: 'es' },
  ];

  it.each(CASES)('starts in $expected with stored $stored and browser $browser', async ({ stored, browser, expected }) => {
    const instance = await start(stored, browser);
    expect(instance.resolvedLanguage).toBe(expected);
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe(expected);
  });

  it('picks the plural form by count and does not escape values', async () => {
    const instance = await start('es', []);
    expect(instance.t('trash.deleteForeverConfirm', { count: 1 })).toBe('¿Eliminar 1 entrada definitivamente?');
    expect(instance.t('trash.deleteForeverConfirm', { count: 0 })).toBe('¿Eliminar 0 entradas definitivamente?');
    expect(instance.t('trash.deleteForeverConfirm', { count: 2 })).toBe('¿Eliminar 2 entradas definitivamente?');
    expect(instance.t('mfa.removeConfirm', { name: '<b>x</b>' })).toBe('¿Desactivar el factor <b>x</b>?');
  });

  it('switches language and stores the choice; a missing key returns itself', async () => {
    const instance = await start('es', []);
    await instance.changeLanguage('en');
    expect(instance.t('update.later')).toBe('Later');
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('en');
    expect(instance.t('no.such.key')).toBe('no.such.key');
  });
});
