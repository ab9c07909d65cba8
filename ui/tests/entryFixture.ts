import type { Entry } from '../src/core/api';

/** A listed entry; dates follow the id so date sorts are predictable. */
export function entry(id: number, title: string, extra: Partial<Entry> = {}): Entry {
  return {
    id,
    title,
    username: '',
    password_enc: '',
    url: '',
    notes: '',
    category: 'General',
    created_at: `2025-01-0${id}T00:00:00Z`,
    updated_at: `2025-02-0${id}T00:00:00Z`,
    cloud_id: null,
    client_updated_at: null,
    is_deleted: false,
    synced_at: null,
    is_favorite: false,
    entry_type: 'password',
    has_totp: false,
    custom_fields: '[]',
    tags: '',
    last_used_at: null,
    ...extra,
  };
}
