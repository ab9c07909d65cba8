import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BREACH_CACHE_KEY, clearBreachCache } from '../src/core/breachCache';
import { AccessLogDialog } from '../src/dialogs/AccessLogDialog';
import { AutoBackupDialog } from '../src/dialogs/AutoBackupDialog';
import { HealthDialog } from '../src/dialogs/HealthDialog';
import { ImportExportDialog } from '../src/dialogs/ImportExportDialog';
import { MaintenanceDialogs } from '../src/dialogs/MaintenanceDialogs';
import { TrashDialog } from '../src/dialogs/TrashDialog';
import type { MainDialogsProps } from '../src/main/dialogTypes';
import { healthScore, parseStamp, scoreColor, scoreRating } from '../src/dialogs/maintenanceLogic';
import i18n from '../src/core/shortcuts';
import { entry } from './entryFixture';
import { ScriptedBridge } from './scriptedBridge';

const flush = () => act(async () => {});

beforeEach(() => sessionStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('healthScore', () => {
  const ids = (n: number, from = 1) => Array.from({ length: n }, (_, i) => from + i);
  const cases = [
    { name: 'an empty vault', report: { total: 0, weak_ids: ids(3) }, breached: 2, score: 100, color: '#a6da95', rating: 'health.ratings.excellent' },
    {
      name: 'five weak, two old, a reused group of three, one breached',
      report: { total: 20, weak_ids: ids(5), old_ids: ids(2, 10), reused_groups: [ids(3, 20)] },
      breached: 1,
      score: 30,
      color: '#f5a97f',
      rating: 'health.ratings.poor',
    },
    { name: 'ten breached cost 36 points, not 120', report: { total: 10 }, breached: 10, score: 64, color: '#eed49f', rating: 'health.ratings.fair' },
    {
      name: 'every penalty at its cap',
      report: { total: 50, weak_ids: ids(9), old_ids: ids(9), reused_groups: [ids(3), ids(3)] },
      breached: 9,
      score: 0,
      color: '#ed8796',
      rating: 'health.ratings.critical',
    },
  ];
  it.each(cases)('$name', ({ report, breached, score, color, rating }) => {
    const got = healthScore(report, breached);
    expect([got, scoreColor(got), scoreRating(got)]).toEqual([score, color, rating]);
  });

  it('rates at the band edges', () => {
    expect([90, 89, 70, 69, 50, 49, 30, 29].map(scoreRating)).toEqual([
      'health.ratings.excellent',
      'health.ratings.good',
      'health.ratings.good',
      'health.ratings.fair',
      'health.ratings.fair',
      'health.ratings.poor',
      'health.ratings.poor',
      'health.ratings.critical',
    ]);
  });
});

it('reads the log time stamp without a zone as UTC', () => {
  const cases = ['2026-12-17 20:00:00', '2026-12-17T20:00:00Z', '2026-12-18T09:00:00+13:00'];
  for (const text of cases) expect(parseStamp(text).toISOString()).toBe('2026-12-17T20:00:00.000Z');
});

describe('HealthDialog', () => {
  const report = { total: 3, weak_ids: [1], old_ids: [], reused_groups: [[2, 3]] };

  it('checks once, caches, and a reopened dialog shows the result without a new check', async () => {
    const core = new ScriptedBridge().on('vault_health', report).on('vault_check_pwned', [{ id: 2, hit_count: 7 }]).install();
    const first = render(<HealthDialog onClose={() => {}} onFilterIds={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Comprobar ahora' }));
    await flush();
    expect(screen.getByText('⚠ 1 contraseña aparece en filtraciones')).toBeTruthy();
    expect(JSON.parse(sessionStorage.getItem(BREACH_CACHE_KEY)!).hits).toEqual([{ id: 2, hit_count: 7 }]);
    first.unmount();

    render(<HealthDialog onClose={() => {}} onFilterIds={() => {}} />);
    await flush();
    expect(screen.getByText('⚠ 1 contraseña aparece en filtraciones')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Volver a comprobar' })).toBeTruthy();
    expect(core.called('vault_check_pwned')).toHaveLength(1);
    // 100 - 8 weak - 12 reused - 12 breached
    expect(screen.getByTestId('health-score').textContent).toContain('68');
  });

  it('a failed check shows its text and keeps the earlier result', async () => {
    sessionStorage.setItem(BREACH_CACHE_KEY, JSON.stringify({ hits: [{ id: 1, hit_count: 3 }], at: 1 }));
    new ScriptedBridge().on('vault_health', report).fail('vault_check_pwned', 'Sin conexión: timeout').install();
    render(<HealthDialog onClose={() => {}} onFilterIds={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Volver a comprobar' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Sin conexión: timeout');
    expect(screen.getByTestId('health-breached').textContent).toContain('1');
    expect(screen.getByRole('button', { name: 'Comprobar ahora' })).toBeTruthy();
  });

  it('a check still running when the cache is dropped (sign-out, sign-in) does not store its answer', async () => {
    let answer: (hits: unknown) => void = () => {};
    new ScriptedBridge()
      .on('vault_health', report)
      .on('vault_check_pwned', () => new Promise((resolve) => (answer = resolve)))
      .install();
    const view = render(<HealthDialog onClose={() => {}} onFilterIds={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Comprobar ahora' }));
    await flush();
    view.unmount();
    clearBreachCache();
    await act(async () => answer([{ id: 2, hit_count: 7 }]));
    expect(sessionStorage.getItem(BREACH_CACHE_KEY)).toBeNull();
  });

  it('a card passes its distinct ids and label, then closes', async () => {
    new ScriptedBridge().on('vault_health', { total: 4, weak_ids: [], old_ids: [], reused_groups: [[1, 2], [2, 3]] }).install();
    const onFilterIds = vi.fn();
    const onClose = vi.fn();
    render(<HealthDialog onClose={onClose} onFilterIds={onFilterIds} maxAgeDays={30} />);
    await flush();
    expect(screen.getByText('Sin cambiar en más de 30 días')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Ver entradas' }));
    expect(onFilterIds).toHaveBeenCalledWith([1, 2, 3], 'Repetidas');
    expect(onClose).toHaveBeenCalled();
  });

  it('a failed report offers only closing', async () => {
    new ScriptedBridge().fail('vault_health', 'El vault está bloqueado').install();
    render(<HealthDialog onClose={() => {}} onFilterIds={() => {}} />);
    await flush();
    expect(screen.getByText('No se pudo analizar el vault. ¿Está bloqueado?')).toBeTruthy();
  });
});

// The core's sources as text: the event names it writes to the access log are read from them.
const CORE_SOURCES = import.meta.glob<string>('../../src/**/*.{cpp,h}', { query: '?raw', import: 'default', eager: true });

describe('AccessLogDialog', () => {
  const rows = [
    { id: 2, event_type: 'team_secret_event', detail: '', created_at: '2026-12-17 08:00:00' },
    { id: 1, event_type: 'unlock_ok', detail: 'ok', created_at: '2026-12-17 07:00:00' },
  ];

  it('shows an unknown type as words in grey, and the known label in its colour', async () => {
    const builtIn = { id: 3, event_type: 'constructor', detail: 'x', created_at: '2026-12-17 09:00:00' };
    new ScriptedBridge().on('get_access_log', [builtIn, ...rows]).install();
    render(<AccessLogDialog onClose={() => {}} />);
    await flush();
    for (const type of ['Team secret event', 'Constructor']) expect(screen.getByText(type).style.color).toBe('rgb(110, 106, 134)');
    expect(screen.getByText('Desbloqueo correcto').style.color).toBe('rgb(166, 218, 149)');
    expect(screen.getByText('—')).toBeTruthy();
  });

  it('names every event the core writes, in both languages', () => {
    const names = new Set<string>();
    for (const text of Object.values(CORE_SOURCES)) {
      for (const m of text.matchAll(/\bLOG_[A-Z_]+ = "([a-z_]+)"|log_access\("([a-z_]+)"/g)) names.add(m[1] ?? m[2]);
    }
    expect(names.size).toBeGreaterThan(15);
    for (const name of names) {
      for (const language of ['es', 'en']) expect(i18n.exists(`audit.events.${name}`, { lng: language }), `${language}: ${name}`).toBe(true);
    }
  });

  it('shows the labels and the codes detail in English when the interface is in English', async () => {
    const written = [
      { id: 2, event_type: 'recovery_codes_generated', detail: '8 códigos', created_at: '2026-12-17 08:00:00' },
      { id: 1, event_type: 'cloud_session_expired', detail: '', created_at: '2026-12-17 07:00:00' },
    ];
    new ScriptedBridge().on('get_access_log', written).install();
    await i18n.changeLanguage('en');
    try {
      render(<AccessLogDialog onClose={() => {}} />);
      await flush();
      const text = screen.getAllByTestId('audit-row').map((row) => row.textContent);
      expect(text[0]).toContain('Recovery codes generated');
      expect(text[0]).toContain('8 codes');
      expect(text[1]).toContain('Cloud session expired');
    } finally {
      await i18n.changeLanguage('es');
    }
  });

  const clears = [
    { name: 'a cleared log empties the list', clear: (c: ScriptedBridge) => c.on('clear_access_log', null), rowsLeft: 0 },
    { name: 'a failed clear keeps the list', clear: (c: ScriptedBridge) => c.fail('clear_access_log', 'Error de base de datos: busy'), rowsLeft: 2 },
  ];
  it.each(clears)('$name', async ({ clear, rowsLeft }) => {
    const core = clear(new ScriptedBridge().on('get_access_log', rows).on('plugin:dialog|message', 'Yes')).install();
    render(<AccessLogDialog onClose={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Borrar registro' }));
    await flush();
    expect(core.called('plugin:dialog|message')[0].args.message).toBe('Borrar registro?');
    expect(screen.queryAllByTestId('audit-row')).toHaveLength(rowsLeft);
  });
});

describe('AutoBackupDialog', () => {
  it('a stored 48-hour interval highlights no button and is sent back unchanged', async () => {
    const core = new ScriptedBridge()
      .on('get_auto_backup_config', { enabled: true, interval_hours: 48, dir: '/b', preferred_hour: 3, last_backup: null })
      .on('set_auto_backup_config', null)
      .install();
    render(<AutoBackupDialog onClose={() => {}} />);
    await flush();
    for (const name of ['Diario', 'Semanal', 'Mensual']) {
      expect(screen.getByRole('button', { name }).getAttribute('aria-pressed')).toBe('false');
    }
    fireEvent.click(screen.getByRole('button', { name: 'Guardar configuración' }));
    await flush();
    expect(core.called('set_auto_backup_config')[0].args).toEqual({ enabled: true, intervalHours: 48, dir: '/b', preferredHour: 3 });
    expect(screen.getByRole('status').textContent).toBe('✓ Configuración guardada');
  });

  it('backup now stores the shown settings, even switched off, writes and reloads', async () => {
    let stored = { enabled: false, interval_hours: 168, dir: '', preferred_hour: -1, last_backup: null as string | null };
    const core = new ScriptedBridge()
      .on('get_auto_backup_config', () => stored)
      .on('set_auto_backup_config', (a: Record<string, unknown>) => {
        stored = { ...stored, dir: a.dir as string, interval_hours: a.intervalHours as number, enabled: a.enabled as boolean };
        return null;
      })
      .on('plugin:dialog|open', '/home/ana/backups')
      .on('auto_backup_now', () => {
        stored = { ...stored, last_backup: '2026-12-17T08:00:00Z' };
        return '/home/ana/backups/tessarine_backup_20261217_080000.tsbk2';
      })
      .install();
    render(<AutoBackupDialog onClose={() => {}} />);
    await flush();
    expect((screen.getByRole('button', { name: 'Hacer backup ahora' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Elegir carpeta' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Diario' }));
    fireEvent.click(screen.getByRole('button', { name: 'Hacer backup ahora' }));
    await flush();
    expect(core.called('plugin:dialog|open')[0].args).toEqual({ directory: true, multiple: false });
    expect(core.called('set_auto_backup_config')[0].args).toEqual({ enabled: false, intervalHours: 24, dir: '/home/ana/backups', preferredHour: -1 });
    expect(core.calls.map((c) => c.cmd).slice(-3)).toEqual(['set_auto_backup_config', 'auto_backup_now', 'get_auto_backup_config']);
    expect(screen.getByRole('status').textContent).toBe('Backup guardado: /home/ana/backups/tessarine_backup_20261217_080000.tsbk2');
    expect(screen.queryByText('Aún no se ha hecho ningún backup')).toBeNull();
  });

  it('a cancelled folder choice changes nothing; a failed write shows its text', async () => {
    new ScriptedBridge()
      .on('get_auto_backup_config', { enabled: false, interval_hours: 24, dir: '/b', preferred_hour: -1, last_backup: null })
      .on('plugin:dialog|open', null)
      .on('set_auto_backup_config', null)
      .fail('auto_backup_now', 'No se pudo escribir el backup')
      .install();
    render(<AutoBackupDialog onClose={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Elegir carpeta' }));
    await flush();
    expect(screen.getByTestId('backup-dir').textContent).toBe('/b');
    fireEvent.click(screen.getByRole('button', { name: 'Hacer backup ahora' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('No se pudo escribir el backup');
  });
});

describe('TrashDialog', () => {
  it('restores, purges after a yes, and a failed action leaves its row', async () => {
    const core = new ScriptedBridge()
      .on('get_trash', [entry(1, 'Uno'), entry(2, 'Dos'), entry(3, 'Tres')])
      .on('restore_entry', (a: Record<string, unknown>) => {
        if (a.id === 3) throw 'Error de base de datos: busy';
        return null;
      })
      .on('purge_entry', null)
      .on('plugin:dialog|message', 'Yes')
      .install();
    const onRestored = vi.fn();
    render(<TrashDialog onClose={() => {}} onRestored={onRestored} />);
    await flush();
    const rowOf = (title: string) => screen.getByText(title).closest('[data-testid="trash-row"]') as HTMLElement;
    fireEvent.click(rowOf('Uno').querySelectorAll('button')[0]);
    await flush();
    fireEvent.click(rowOf('Tres').querySelectorAll('button')[0]);
    await flush();
    fireEvent.click(rowOf('Dos').querySelectorAll('button')[1]);
    await flush();
    expect(core.called('plugin:dialog|message')[0].args.message).toBe('¿Eliminar «Dos» definitivamente? No se puede deshacer.');
    expect(screen.getAllByTestId('trash-row').map((r) => r.querySelector('p')?.textContent)).toEqual(['Tres']);
    expect(onRestored).toHaveBeenCalledTimes(1);
  });

  const empties = [
    { name: 'emptying clears the list', answer: (c: ScriptedBridge) => c.on('empty_trash', null), rows: 0 },
    { name: 'a failed empty keeps the list', answer: (c: ScriptedBridge) => c.fail('empty_trash', 'x'), rows: 2 },
  ];
  it.each(empties)('$name', async ({ answer, rows }) => {
    answer(new ScriptedBridge().on('get_trash', [entry(1, 'Uno'), entry(2, 'Dos')])).install();
    render(<TrashDialog onClose={() => {}} onRestored={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Vaciar papelera' }));
    expect(screen.getByText('¿Eliminar 2 entradas definitivamente?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Confirmar' }));
    await flush();
    expect(screen.queryAllByTestId('trash-row')).toHaveLength(rows);
  });
});

describe('ImportExportDialog', () => {
  const choose = async (content: string, name: string) => {
    const input = screen.getByTestId('import-file') as HTMLInputElement;
    const file = new File([content], name);
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    fireEvent.change(input);
    await flush();
  };

  it('a header-only CSV is an error: nothing is sent and the dialog stays', async () => {
    const core = new ScriptedBridge().on('plugin:dialog|message', 'Yes').on('import_entries_csv', 0).install();
    const onImported = vi.fn();
    render(<ImportExportDialog onClose={() => {}} onImported={onImported} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Importar' }));
    const click = vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Elegir archivo' }));
    await flush();
    expect(click).toHaveBeenCalled();
    expect((screen.getByTestId('import-file') as HTMLInputElement).accept).toBe('.csv');
    await choose('title,username,password,url,notes,category,type,tags\n', 'x.csv');
    expect(core.called('import_entries_csv')).toHaveLength(0);
    expect(screen.getByRole('alert').textContent).toBe('El archivo no tiene ningún registro legible: no se ha importado nada.');
    expect(onImported).not.toHaveBeenCalled();
  });

  const bitwarden = JSON.stringify({
    items: [
      { type: 1, name: 'Mail', favorite: true, login: { username: 'ana', password: 'pw', totp: 'JBSWY3DP' } },
      { type: 2, name: 'Nota', folderId: 'f1' },
      { type: 3, name: 'Visa', card: { number: '4111' } },
    ],
  });
  const reports = [
    {
      name: 'own CSV with an unreadable line',
      format: 'Tessarine (CSV)',
      command: 'import_entries_csv',
      answer: 1,
      content: 'title,username,password,url,notes,category,type,tags\nA,u,p,,,General,password,\nbroken line\n',
      report: '✓ 1 entrada importada correctamente. Registros en el archivo: 2. Sin importar: 1 (líneas ilegibles: 1).',
    },
    {
      name: 'Bitwarden with a card, a one-time code, a favourite and a folder',
      format: 'Bitwarden (JSON)',
      command: 'import_bitwarden',
      answer: 2,
      content: bitwarden,
      report:
        '✓ 2 entradas importadas correctamente. Registros en el archivo: 3. Sin importar: 1 (tipo no admitido: 1).' +
        ' No se importan: tarjetas, secretos de códigos 2FA, favoritos, carpetas.',
    },
    {
      name: 'own CSV with a record the vault refused',
      format: 'Tessarine (CSV)',
      command: 'import_entries_csv',
      answer: 1,
      content: 'title,username,password,url,notes,category,type,tags\nA,u,p,,,General,password,\nB,u,p,,,General,password,\n',
      report: '✓ 1 entrada importada correctamente. Registros en el archivo: 2. Sin importar: 1 (rechazados al guardar: 1).',
    },
  ];
  it.each(reports)('reports what the file held and what stayed behind: $name', async ({ format, command, answer, content, report }) => {
    new ScriptedBridge().on('plugin:dialog|message', 'Yes').on(command, answer).install();
    render(<ImportExportDialog onClose={() => {}} onImported={() => {}} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Importar' }));
    fireEvent.click(screen.getByRole('button', { name: format }));
    vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Elegir archivo' }));
    await flush();
    await choose(content, 'file');
    expect(screen.getByRole('status').textContent).toBe(report);
  });

  it('stays open on the report after an import while the list behind it refreshes; the user closes it', async () => {
    new ScriptedBridge().on('plugin:dialog|message', 'Yes').on('import_entries_csv', 1).install();
    const close = vi.fn();
    const refreshAll = vi.fn(async () => {});
    const props = { flags: { data: true }, close, vault: { refreshAll }, teamCategories: [] } as unknown as MainDialogsProps;
    render(<MaintenanceDialogs {...props} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Importar' }));
    vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Elegir archivo' }));
    await flush();
    await choose('title,username,password,url,notes,category,type,tags\nA,u,p,,,General,password,\n', 'a.csv');
    expect(refreshAll).toHaveBeenCalledTimes(1);
    expect(close).not.toHaveBeenCalled();
    expect(screen.getByRole('status').textContent).toBe('✓ 1 entrada importada correctamente. Registros en el archivo: 1.');
    fireEvent.click(screen.getByRole('button', { name: 'Cerrar' }));
    expect(close).toHaveBeenCalledWith('data');
  });

  it('a garbage file is an error, not a silent zero', async () => {
    const core = new ScriptedBridge().on('plugin:dialog|message', 'Yes').on('import_bitwarden', 0).install();
    render(<ImportExportDialog onClose={() => {}} onImported={() => {}} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Importar' }));
    fireEvent.click(screen.getByRole('button', { name: 'Bitwarden (JSON)' }));
    vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Elegir archivo' }));
    await flush();
    await choose('not json at all', 'x.json');
    expect(core.called('import_bitwarden')).toHaveLength(0);
    expect(screen.getByRole('alert').textContent).toBe('El archivo no tiene ningún registro legible: no se ha importado nada.');
  });

  it('a declined confirmation opens no picker', async () => {
    new ScriptedBridge().on('plugin:dialog|message', 'No').install();
    render(<ImportExportDialog onClose={() => {}} onImported={() => {}} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Importar' }));
    const click = vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Elegir archivo' }));
    await flush();
    expect(click).not.toHaveBeenCalled();
  });

  it('a Bitwarden item of the wrong kind fails the team import with its text and keeps the dialog', async () => {
    new ScriptedBridge().on('plugin:dialog|message', 'Yes').install();
    const onImported = vi.fn();
    render(<ImportExportDialog onClose={() => {}} onImported={onImported} teamCategories={[{ id: 't1', name: 'Equipo', enc_key: 'k' }]} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Importar' }));
    fireEvent.click(screen.getByRole('button', { name: 'Bitwarden (JSON)' }));
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 't1' } });
    expect(screen.getByText(/^⚠ Las entradas se añadirán/)).toBeTruthy();
    vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Elegir archivo' }));
    await flush();
    await choose(JSON.stringify({ items: [{ type: 1, name: 5 }] }), 'x.json');
    expect(screen.getByRole('alert').textContent).toBe('name: se esperaba un texto');
    expect(onImported).not.toHaveBeenCalled();
  });

  it('downloads the CSV and the backup under the UTC date, and restores with the typed password', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-12-17T20:00:00Z'));
    const core = new ScriptedBridge()
      .on('export_entries_csv', 'title\n')
      .on('export_encrypted_backup', 'TSBK.1.salt.data')
      .on('import_encrypted_backup', 4)
      .install();
    const names: string[] = [];
    URL.createObjectURL = vi.fn(() => 'blob:x');
    URL.revokeObjectURL = vi.fn();
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    const onImported = vi.fn();
    render(<ImportExportDialog onClose={() => {}} onImported={onImported} />);
    fireEvent.click(screen.getByRole('button', { name: 'Descargar CSV' }));
    await flush();
    expect(screen.getByRole('status').textContent).toBe('✓ Guardado como tessarine-2026-12-17.csv');

    fireEvent.click(screen.getByRole('tab', { name: 'Backup' }));
    const [password, confirm, restore] = Array.from(document.querySelectorAll('input[type="password"]')) as HTMLInputElement[];
    fireEvent.change(password, { target: { value: 'a' } });
    fireEvent.change(confirm, { target: { value: 'b' } });
    fireEvent.click(screen.getByRole('button', { name: 'Descargar backup' }));
    expect(screen.getByRole('alert').textContent).toBe('Las contraseñas no coinciden');
    fireEvent.change(confirm, { target: { value: 'a' } });
    fireEvent.click(screen.getByRole('button', { name: 'Descargar backup' }));
    await flush();
    expect(core.called('export_encrypted_backup')[0].args).toEqual({ backupPassword: 'a' });
    expect(screen.getByRole('status').textContent).toBe('✓ Guardado como tessarine-backup-2026-12-17.tdb');
    expect(names).toEqual(['tessarine-2026-12-17.csv', 'tessarine-backup-2026-12-17.tdb']);

    fireEvent.change(restore, { target: { value: 'pw' } });
    vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Elegir archivo de backup' }));
    expect((screen.getByTestId('import-file') as HTMLInputElement).accept).toBe('.tdb,.tsbk,.tsbk2');
    await choose('TSBK.1.salt.data', 'b.tdb');
    expect(core.called('import_encrypted_backup')[0].args).toEqual({ content: 'TSBK.1.salt.data', backupPassword: 'pw' });
    expect(screen.getByRole('status').textContent).toBe('✓ 4 entradas restauradas');
    expect(onImported).toHaveBeenCalled();
  });

  it('restores an automatic backup without a password, and asks for it only for a password backup', async () => {
    const core = new ScriptedBridge().on('import_encrypted_backup', 2).install();
    const onImported = vi.fn();
    render(<ImportExportDialog onClose={() => {}} onImported={onImported} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Backup' }));
    vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    const pick = () => fireEvent.click(screen.getByRole('button', { name: 'Elegir archivo de backup' }));

    pick();
    await choose('TSBK.1.salt.data', 'b.tdb');
    expect(screen.getByRole('alert').textContent).toBe('Introduce la contraseña del backup');
    expect(core.called('import_encrypted_backup')).toHaveLength(0);

    pick();
    await choose('TSBK.2.salt.data', 'tessarine_backup_20261217_200000.tsbk2');
    expect(core.called('import_encrypted_backup')[0].args).toEqual({ content: 'TSBK.2.salt.data', backupPassword: '' });
    expect(screen.getByRole('status').textContent).toBe('✓ 2 entradas restauradas');
    expect(onImported).toHaveBeenCalledTimes(1);
  });
});
