// Takes the README's picture of the settings page (560 x 720, the settings
// window's size) with believable data: node tests/page/screenshot.js [out.png]
'use strict';

const path = require('node:path');
const { ROOT, launch, openPage } = require('./harness');

const MB = 1048576;

const answers = {
  get_settings: { has_token: true, hub_url: 'https://hub.sabrook.app' },
  test_connection: { user: { display_name: 'Mara Lindqvist' }, needs_you_count: 4 },
  plugins_status: {
    auto_update: true,
    error: null,
    items: [
      { action: 'update', admin: false, artifact: 'sabrook-premiere.zxp', available: '1.4.0', host: 'premiere',
        host_found: true, host_name: 'Premiere Pro', host_version: '25.1', installed: '1.3.2', present: true,
        removable: true, unsigned: false, update_available: true },
      { action: 'installed', admin: false, artifact: 'sabrook-resolve.zip', available: '1.4.0', host: 'resolve',
        host_found: true, host_name: 'DaVinci Resolve', host_version: '19.1', installed: '1.4.0', present: true,
        removable: true, unsigned: false, update_available: false },
      { action: 'install', admin: false, artifact: 'sabrook-photoshop.zxp', available: '1.4.0', host: 'photoshop',
        host_found: true, host_name: 'Photoshop', host_version: '26.2', installed: null, present: false,
        removable: false, unsigned: false, update_available: false },
    ],
  },
  list_uploads: [
    { upload_id: 'u1', project_id: 'p1', title: 'Harbour cut v12', path: '/Users/mara/Exports/harbour_cut_v12.mov',
      bytes_total: 2147483648, bytes_sent: 2147483648, state: 'done', error: null },
    { upload_id: 'u2', project_id: 'p1', title: 'Stills: night pier', path: '/Users/mara/Exports/pier_stills.zip',
      bytes_total: 48 * MB, bytes_sent: 12 * MB, state: 'failed', error: 'network: connection reset by peer' },
    { upload_id: 'u3', project_id: 'p2', title: 'Trailer v3', path: '/Users/mara/Exports/trailer_v3.mov',
      bytes_total: 734003200, bytes_sent: 312475648, state: 'uploading', error: null },
  ],
  relay_status: { enabled: true, guid: 'iMessage;+;chat1', line: 'Relaying: 12 messages forwarded', selftest: null,
                  supported: true },
  relay_chats: [
    { guid: 'iMessage;+;chat1', display_name: 'Harbour crew', participants: ['+46 70 123 45 67', 'jon@example.com'] },
  ],
};

(async () => {
  const out = process.argv[2] || path.join(ROOT, 'docs', 'settings-page.png');
  const browser = await launch();
  try {
    const view = await openPage(browser, { answers });
    await view.page.screenshot({ path: out, fullPage: process.env.FULL === "1" });
    console.log(`wrote ${out}`);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
