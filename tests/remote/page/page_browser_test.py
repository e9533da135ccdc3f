#!/usr/bin/python3
"""The remote page in a real browser (headless Chromium through selenium),
served by `ostrand-ctl serve` beside `ostrand-sim`, all in a private network
namespace with only loopback: the token form, the rack list, a rack's
preamps (gain by drag and by fine steps, pad, +48 V with its confirmation),
a change made by another controller, and the server going away and coming
back. What reaches the rack is read back with `ostrand-ctl show --json`.

usage: page_browser_test.py --ctl PATH --sim PATH [--screenshots DIR]
Exit status 77 (skipped) only when Chromium or its driver is not installed,
or no network namespace can be made (not root).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
PORT = 8480
TOKEN = 'page-test-token_0123456789abcdef'
RACK = 'Stage Left'
CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
# This machine's network is closed: without these Chromium waits on lookups.
CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync']
PHONE = (390, 844)
TABLET = (1024, 768)
WAIT = 20.0
# The whole run; ctest's own limit is longer.
TEST_LIMIT_S = 240
# How long the server waits for a rack to report a setting.
RACK_WAIT = 5


def log(text):
    print(text, flush=True)


def fail(text):
    raise AssertionError(text)


def wait_until(what, probe, timeout=WAIT, interval=0.1):
    """probe() until it returns something true; fails naming what it waited for."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = probe()
            if last:
                return last
        except AssertionError:
            raise
        except Exception as e:  # a stale element or a page mid-render: try again
            last = repr(e)
        if time.monotonic() > deadline:
            fail('timed out waiting for %s (last: %r)' % (what, last))
        time.sleep(interval)


class Processes:
    """The simulator and the server, stopped whatever happens."""

    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.sim = None
        self.server = None
        self.server_log = os.path.join(workdir, 'serve.log')

    def start_sim(self):
        out = open(os.path.join(self.workdir, 'sim.log'), 'w')
        # Preamps 1 and 8 start at 0 dB, below their type's range (from
        # +5 dB), as if turned there on the rack.
        # Stage Right leaves the network on the first setting it gets; Drum
        # Riser takes settings without acting on them or reporting anything.
        self.sim = subprocess.Popen([self.args.sim, '--no-ddm', '--gain', RACK + ':1:0x8000',
                                     '--gain', RACK + ':8:0x8000', '--settings', 'Stage Right:leave',
                                     '--settings', 'Drum Riser:ignore'],
                                    stdout=out, stderr=subprocess.STDOUT)
        wait_until('the simulator', lambda: 'local ConMon server' in open(out.name).read())

    def start_server(self):
        token_file = os.path.join(self.workdir, 'token')
        if not os.path.exists(token_file):
            fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, (TOKEN + '\n').encode())
            os.close(fd)
        out = open(self.server_log, 'a')
        self.server = subprocess.Popen([self.args.ctl, 'serve', '--listen', '127.0.0.1:%d' % PORT,
                                        '--token-file', token_file, '--wait', str(RACK_WAIT)], stdout=out, stderr=subprocess.STDOUT)

        def answers():
            if self.server.poll() is not None:
                fail('ostrand-ctl serve ended with %s:\n%s' % (self.server.returncode,
                                                              open(self.server_log).read()))
            with urllib.request.urlopen('http://127.0.0.1:%d/' % PORT, timeout=2) as r:
                return r.status == 200
        wait_until('ostrand-ctl serve to answer', answers)

    def stop_server(self):
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGCONT)
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.server = None

    def stop(self):
        self.stop_server()
        if self.sim and self.sim.poll() is None:
            self.sim.terminate()
            try:
                self.sim.wait(10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()


def ctl(args, *command):
    r = subprocess.run([args.ctl] + list(command), capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        fail('ostrand-ctl %s: status %d\n%s%s' % (' '.join(command), r.returncode, r.stdout, r.stderr))
    return r.stdout


def rack_preamps(args):
    """What the rack holds now, as another controller reads it."""
    shown = json.loads(ctl(args, 'show', RACK, '--json'))
    return {p['preamp']: p for p in shown['preamps']}


def rack_holds(args, preamp, **want):
    def probe():
        p = rack_preamps(args)[preamp]
        return all(abs(p[k] - v) < 0.01 if isinstance(v, float) else p[k] == v for k, v in want.items())
    wait_until('preamp %d on the rack to hold %r' % (preamp, want), probe)


class Page:
    def __init__(self, driver):
        self.d = driver
        from selenium.webdriver.common.by import By
        self.By = By

    def one(self, css):
        return self.d.find_element(self.By.CSS_SELECTOR, css)

    def all(self, css):
        return self.d.find_elements(self.By.CSS_SELECTOR, css)

    def shown(self, css):
        els = self.all(css)
        return bool(els) and els[0].is_displayed()

    def preamp(self, n, part=''):
        return self.one('.preamp[data-preamp="%d"] %s' % (n, part) if part else '.preamp[data-preamp="%d"]' % n)

    def gain_text(self, n):
        return self.preamp(n, '.gain-value').text

    def tap(self, el):
        # Clear of the sticky bar and the message box at the bottom.
        self.d.execute_script("arguments[0].scrollIntoView({block: 'center'});", el)
        el.click()

    def size(self, size, mobile):
        self.d.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
            'width': size[0], 'height': size[1], 'deviceScaleFactor': 1, 'mobile': mobile})

    def screenshot(self, directory, name):
        if directory:
            self.d.execute_script('window.scrollTo(0, 0);')
            path = os.path.join(directory, name)
            self.d.save_screenshot(path)
            log('screenshot: ' + path)


def gain_of(text):
    if not text.endswith(' dB'):
        fail('gain text %r has no unit' % text)
    return float(text[:-3])


def check_no_overflow(page, what):
    """Nothing wider than the viewport, nothing clipped out of its box, and
    every visible control at least 44 px each way."""
    problems = page.d.execute_script("""
        const out = [];
        const width = document.documentElement.clientWidth;
        if (document.documentElement.scrollWidth > width)
            out.push('page wider than the viewport: ' + document.documentElement.scrollWidth + ' > ' + width);
        for (const el of document.querySelectorAll('button, input, .rack')) {
            const r = el.getBoundingClientRect();
            if (r.width === 0 && r.height === 0)
                continue;
            if (r.right > width + 0.5 || r.left < -0.5)
                out.push((el.id || el.className) + ' outside the viewport');
            if (r.width < 44 || r.height < 44)
                out.push((el.id || el.className) + ' is ' + r.width + 'x' + r.height);
        }
        return out;""")
    if problems:
        fail('%s: %s' % (what, '; '.join(problems[:10])))


def run(args, procs, page, screenshots):
    from selenium.webdriver.common.action_chains import ActionChains

    d = page.d
    page.size(PHONE, True)
    d.get('http://127.0.0.1:%d/' % PORT)

    log('token form: a wrong token goes back to the form with a message')
    wait_until('the token form', lambda: page.shown('#token-form'))
    page.one('#token-input').send_keys('not-the-token')
    page.tap(page.one('#token-submit'))
    wait_until('the refusal', lambda: page.shown('#token-message') and
               'did not accept' in page.one('#token-message').text and page.shown('#token-form'))
    if d.execute_script("return localStorage.length") != 0:
        fail('a refused token stays in the browser')
    page.one('#token-input').send_keys(TOKEN)
    page.tap(page.one('#token-submit'))

    log('rack list: every rack, the other maker\'s shown but not selectable')
    wait_until('the rack list', lambda: len(page.all('#rack-list .rack')) == 4 and
               not page.shown('#connection-banner'))
    names = [el.get_attribute('data-rack') for el in page.all('#rack-list .rack')]
    if sorted(names) != ['Drum Riser', 'Keys', 'Stage Left', 'Stage Right']:
        fail('racks listed: %r' % names)
    if page.one('.rack[data-rack="Keys"]').is_enabled():
        fail('a rack this program does not control can be chosen')
    if '16 preamps' not in page.one('.rack[data-rack="Stage Left"]').text:
        fail('rack row: %r' % page.one('.rack[data-rack="Stage Left"]').text)
    check_no_overflow(page, 'rack list at phone size')
    page.screenshot(screenshots, 'remote-phone-list.png')

    log('the token is kept: a reload goes straight to the racks')
    d.refresh()
    wait_until('the rack list after a reload', lambda: len(page.all('#rack-list .rack')) == 4 and
               not page.shown('#token-form'))

    log('a rack\'s preamps')
    page.tap(page.one('.rack[data-rack="Stage Left"]'))
    wait_until('the preamps', lambda: page.shown('#rack-view') and len(page.all('.preamp')) == 16)
    wait_until('preamp names', lambda: page.preamp(1, '.preamp-name').text == 'Lead Vox')
    check_no_overflow(page, 'preamps at phone size')

    # Pad only where the type has one: every preamp of Stage Left does (80, 84).
    if not page.preamp(1, '.pad-toggle').is_displayed():
        fail('no pad on a type-80 preamp')

    log('a gain outside the preamp\'s range is shown as it is, marked, the slider at its end')
    if page.gain_text(1) != '0.0 dB':
        fail('preamp 1 shows %r' % page.gain_text(1))
    if 'out-of-range' not in page.preamp(1).get_attribute('class'):
        fail('a gain below the range is not marked')
    if float(page.preamp(1, '.gain-slider').get_attribute('value')) != 5.0:
        fail('slider of a gain below the range at %s' % page.preamp(1, '.gain-slider').get_attribute('value'))
    if page.preamp(1, '.gain-down').is_enabled():
        fail('"-" offered below the range')
    log('"+" on a gain below the range goes to the range\'s start')
    page.tap(page.preamp(8, '.gain-up'))
    rack_holds(args, 8, gain_db=5.0)
    wait_until('preamp 8 back in range on the page', lambda: page.gain_text(8) == '5.0 dB' and
               'out-of-range' not in page.preamp(8).get_attribute('class'))

    log('fine steps: + and - by 0.5 dB reach the rack')
    for _ in range(3):
        page.tap(page.preamp(2, '.gain-up'))
    wait_until('page at 6.5 dB', lambda: page.gain_text(2) == '6.5 dB')
    rack_holds(args, 2, gain_db=6.5)
    page.tap(page.preamp(2, '.gain-down'))
    rack_holds(args, 2, gain_db=6.0)
    wait_until('page at 6.0 dB', lambda: page.gain_text(2) == '6.0 dB')

    log('drag: the slider moved with the pointer held, the final value reaches the rack')
    # Every PATCH the page sends, with when it went and when it was answered.
    d.execute_script("""
        window.sentPatches = [];
        const original = window.fetch;
        window.fetch = function (url, init) {
          if (!init || init.method !== 'PATCH')
            return original.apply(this, arguments);
          const sent = {url: String(url), body: init.body, start: performance.now(), end: null};
          window.sentPatches.push(sent);
          return original.apply(this, arguments).finally(() => { sent.end = performance.now(); });
        };""")
    slider = page.preamp(3, '.gain-slider')
    d.execute_script("arguments[0].scrollIntoView({block: 'center'});", slider)
    width = slider.size['width']
    chain = ActionChains(d, duration=20)
    # The thumb sits at the left end (+5 dB): take it there and drag right in
    # small moves, as a finger does.
    chain.move_to_element_with_offset(slider, -width // 2 + 8, 0).click_and_hold()
    for _ in range(12):
        chain.move_by_offset(width // 20, 0)
    chain.release().perform()
    dragged = gain_of(page.gain_text(3))
    if not dragged > 10.0:
        fail('the drag moved the gain only to %s dB' % dragged)
    rack_holds(args, 3, gain_db=dragged)
    wait_until('page and rack agree on the dragged gain',
               lambda: gain_of(page.gain_text(3)) == rack_preamps(args)[3]['gain_db'])
    # Light on the network: one request at a time per control, at least
    # 100 ms apart (a lower bound the page keeps whatever the machine's
    # speed), and the last one carries where the slider was let go.
    patches = wait_until('the drag\'s requests answered', lambda: (lambda ps: ps if ps and all(
        p['end'] is not None for p in ps) else None)(d.execute_script(
            "return window.sentPatches.filter((p) => p.url.endsWith('/preamps/3'));")))
    for before, after in zip(patches, patches[1:]):
        if after['start'] < before['end']:
            fail('two gain requests of one control in flight at once: %r' % patches)
        if after['start'] - before['start'] < 95:
            fail('gain requests %.0f ms apart while dragging: %r' % (after['start'] - before['start'], patches))
    if json.loads(patches[-1]['body']) != {'gain_db': dragged}:
        fail('the last request of the drag is %s, the slider was let go at %s dB' % (patches[-1]['body'], dragged))

    log('drag with a finger (touch input)')
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.actions.pointer_input import PointerInput
    from selenium.webdriver.common.actions import interaction
    slider = page.preamp(4, '.gain-slider')
    d.execute_script("arguments[0].scrollIntoView({block: 'center'});", slider)
    rect = d.execute_script('const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height];',
                            slider)
    finger = PointerInput(interaction.POINTER_TOUCH, 'finger')
    touch = ActionBuilder(d, mouse=finger, duration=20)
    x, y = int(rect[0] + 10), int(rect[1] + rect[3] / 2)
    touch.pointer_action.move_to_location(x, y).pointer_down()
    for step in range(1, 9):
        touch.pointer_action.move_to_location(x + int(step * rect[2] * 0.6 / 8), y)
    touch.pointer_action.pointer_up()
    touch.perform()
    touched = gain_of(page.gain_text(4))
    if not touched > 10.0:
        fail('the finger moved the gain only to %s dB' % touched)
    rack_holds(args, 4, gain_db=touched)

    log('pad')
    page.tap(page.preamp(3, '.pad-toggle'))
    rack_holds(args, 3, pad=True)
    wait_until('pad shown on', lambda: page.preamp(3, '.pad-toggle').get_attribute('aria-pressed') == 'true')

    log('+48 V: one tap only asks; the question lapses and nothing is sent')
    page.tap(page.preamp(4, '.phantom-toggle'))
    wait_until('the confirmation', lambda: page.preamp(4, '.phantom-confirm').is_displayed())
    wait_until('the confirmation to lapse', lambda: not page.preamp(4, '.phantom-confirm').is_displayed(),
               timeout=15)
    if rack_preamps(args)[4]['phantom']:
        fail('+48 V went on without its confirmation')

    log('the API refuses +48 V without "confirm" (409), nothing sent')
    status = d.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch('/api/racks/Stage%20Left/preamps/4', {method: 'PATCH',
              headers: {'Authorization': 'Bearer ' + arguments[0], 'Content-Type': 'application/json'},
              body: JSON.stringify({phantom: true})}).then((r) => done(r.status), (e) => done(String(e)));""",
                                    TOKEN)
    if status != 409:
        fail('PATCH phantom without confirm answered %r' % status)
    if rack_preamps(args)[4]['phantom']:
        fail('+48 V went on through the API without confirm')

    log('+48 V: tap, then "Confirm +48 V"')
    page.tap(page.preamp(4, '.phantom-toggle'))
    wait_until('the confirmation', lambda: page.preamp(4, '.phantom-confirm').is_displayed())
    page.tap(page.preamp(4, '.phantom-confirm'))
    rack_holds(args, 4, phantom=True)
    wait_until('+48 V shown on', lambda: page.preamp(4, '.phantom-toggle').get_attribute('aria-pressed') == 'true'
               and not page.preamp(4, '.phantom-confirm').is_displayed())

    log('+48 V off needs no confirmation')
    page.tap(page.preamp(4, '.phantom-toggle'))
    rack_holds(args, 4, phantom=False)
    wait_until('+48 V shown off', lambda: page.preamp(4, '.phantom-toggle').get_attribute('aria-pressed') == 'false')

    log('another controller\'s changes show on the page as they happen')
    ctl(args, 'set', RACK, '6', '--gain', '33.5', '--pad', 'on')
    wait_until('the other controller\'s gain', lambda: page.gain_text(6) == '33.5 dB')
    wait_until('the other controller\'s pad',
               lambda: page.preamp(6, '.pad-toggle').get_attribute('aria-pressed') == 'true')
    ctl(args, 'set', RACK, '2', '--phantom', 'on', '--yes')
    wait_until('the other controller\'s +48 V',
               lambda: page.preamp(2, '.phantom-toggle').get_attribute('aria-pressed') == 'true')
    check_no_overflow(page, 'preamps at phone size, after changes')

    # The pictures for the README: a gain below its range, pad and +48 V on,
    # and a +48 V question open.
    page.tap(page.preamp(4, '.phantom-toggle'))
    wait_until('the confirmation', lambda: page.preamp(4, '.phantom-confirm').is_displayed())
    check_no_overflow(page, 'preamps at phone size, a question open')
    page.screenshot(screenshots, 'remote-phone.png')
    log('tablet size: the same controls, in columns')
    page.size(TABLET, False)
    check_no_overflow(page, 'preamps at tablet size')
    page.screenshot(screenshots, 'remote-tablet.png')
    log('a second tap on +48 V takes the question back')
    page.tap(page.preamp(4, '.phantom-toggle'))
    wait_until('the question gone', lambda: not page.preamp(4, '.phantom-confirm').is_displayed())
    if rack_preamps(args)[4]['phantom']:
        fail('+48 V went on when its question was taken back')
    page.tap(page.preamp(9, '.gain-down'))
    rack_holds(args, 9, gain_db=-0.5)

    log('the server goes away: banner, controls off; it comes back: state fetched again')
    procs.stop_server()
    wait_until('the lost-connection banner', lambda: page.shown('#connection-banner') and
               'Connection lost' in page.one('#connection-banner').text)
    if page.preamp(2, '.gain-slider').is_enabled() or page.preamp(2, '.gain-up').is_enabled():
        fail('controls stay on without a connection')
    page.screenshot(screenshots, 'remote-tablet-banner.png')
    page.size(PHONE, True)
    page.screenshot(screenshots, 'remote-phone-banner.png')
    # A change made while the page is cut off shows once it is back.
    ctl(args, 'set', RACK, '10', '--gain', '41')
    procs.start_server()
    wait_until('the page to reconnect', lambda: not page.shown('#connection-banner') and
               page.preamp(2, '.gain-up').is_enabled(), timeout=30)
    wait_until('the change made while away', lambda: page.gain_text(10) == '41.0 dB')
    page.tap(page.preamp(10, '.gain-up'))
    rack_holds(args, 10, gain_db=41.5)

    def frozen_server_noticed(nudge, timeout):
        """The server stops answering without closing: the banner shows and the
        controls are off until it answers again."""
        procs.server.send_signal(signal.SIGSTOP)
        try:
            nudge()
            wait_until('the lost-connection banner', lambda: page.shown('#connection-banner') and
                       'Connection lost' in page.one('#connection-banner').text, timeout=timeout)
            if page.preamp(10, '.gain-up').is_enabled():
                fail('controls stay on while the server does not answer')
        finally:
            procs.server.send_signal(signal.SIGCONT)
        wait_until('the page to reconnect', lambda: not page.shown('#connection-banner') and
                   page.preamp(10, '.gain-up').is_enabled(), timeout=30)

    log('a server that stops answering without closing is noticed when the page is looked at again')
    # What a phone's browser says when the page comes back into view.
    frozen_server_noticed(lambda: d.execute_script("document.dispatchEvent(new Event('visibilitychange'));"),
                          WAIT)
    log('...and while the page stays in view, within its next look at the server')
    frozen_server_noticed(lambda: None, 30)

    log('back to the racks; forget the token')
    page.tap(page.one('#back'))
    wait_until('the rack list', lambda: page.shown('#rack-list') and not page.shown('#rack-view'))
    page.size(TABLET, False)
    check_no_overflow(page, 'rack list at tablet size')
    page.screenshot(screenshots, 'remote-tablet-list.png')

    log('pad only where the preamp type has one; a rack that leaves while shown')
    page.size(PHONE, True)
    page.tap(page.one('.rack[data-rack="Stage Right"]'))
    wait_until('Stage Right\'s preamps', lambda: len(page.all('.preamp')) == 32)
    if not page.preamp(24, '.pad-toggle').is_displayed():
        fail('no pad on a type-84 preamp')
    if page.preamp(25, '.pad-toggle').is_displayed():
        fail('a pad on a preamp type without one')
    page.tap(page.preamp(25, '.gain-up'))
    wait_until('the rack shown gone', lambda: page.shown('#rack-gone') and
               not page.preamp(25, '.gain-up').is_enabled(), timeout=30)
    wait_until('word that the setting did not land', lambda: page.shown('#message') and
               page.one('#message').text.startswith('Rack "Stage Right" did not report'), timeout=RACK_WAIT + WAIT)
    page.tap(page.one('#back'))
    wait_until('the rack gone from the list', lambda: page.shown('#rack-list') and
               not page.all('.rack[data-rack="Stage Right"]') and len(page.all('#rack-list .rack')) == 3)

    log('a rack that does not take a setting: said briefly in plain words, the rack\'s own value shown')
    page.tap(page.one('.rack[data-rack="Drum Riser"]'))
    wait_until('Drum Riser\'s preamps', lambda: len(page.all('.preamp')) == 8)
    held = page.gain_text(1)
    page.tap(page.preamp(1, '.gain-up'))
    wait_until('word that the setting did not land', lambda: page.shown('#message') and
               page.one('#message').text.startswith('Rack "Drum Riser" did not report'), timeout=RACK_WAIT + WAIT)
    wait_until('the gain the rack holds', lambda: page.gain_text(1) == held)
    wait_until('the message to go', lambda: not page.shown('#message'))
    page.tap(page.one('#back'))
    wait_until('the rack list', lambda: page.shown('#rack-list'))
    page.tap(page.one('#forget-token'))
    wait_until('the token form', lambda: page.shown('#token-form'))
    if d.execute_script("return localStorage.length") != 0:
        fail('the token stays in the browser after "Forget token"')

    # Refused requests and a server away are logged by the browser as
    # network errors on purpose; anything else (a script error) is a fault.
    errors = [e for e in d.get_log('browser') if e.get('level') == 'SEVERE' and e.get('source') != 'network']
    if errors:
        fail('the browser reported errors: %r' % errors)


def in_private_network():
    return os.environ.get('KOU_PAGE_TEST_NETNS') == str(os.getpid())


def die_with_parent():
    # Whatever kills this script (ctest's timeout) takes the namespace along.
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def out_of_time(number, frame):
    raise AssertionError('the test ran out of time (%d s)' % TEST_LIMIT_S)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--ctl', required=True)
    parser.add_argument('--sim', required=True)
    parser.add_argument('--screenshots', help='folder for the screenshots (none taken without it)')
    args = parser.parse_args()

    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if missing:
        log('SKIP: %s not installed (Debian chromium and chromium-driver; scripts/deps.sh installs them)'
            % ' and '.join(missing))
        return SKIP

    if not in_private_network():
        # Everything, the browser too, in a network namespace of its own
        # with only lo, and a process namespace whose first process is this
        # script again: when it ends, every process it started ends too.
        if os.geteuid() != 0 or not shutil.which('unshare'):
            log('SKIP: no private network namespace (needs root and unshare)')
            return SKIP
        script = 'ip link set lo up && KOU_PAGE_TEST_NETNS=$$ exec "$@"'
        r = subprocess.run(['unshare', '--net', '--pid', '--fork', '--kill-child', '--mount-proc',
                            'sh', '-c', script, 'sh', sys.executable] + sys.argv, preexec_fn=die_with_parent)
        return r.returncode

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(TEST_LIMIT_S)

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    workdir = tempfile.mkdtemp(prefix='kou-page-test-')
    screenshots = os.path.abspath(args.screenshots) if args.screenshots else None
    if screenshots:
        os.makedirs(screenshots, exist_ok=True)
    procs = Processes(args, workdir)
    driver = None
    try:
        procs.start_sim()
        procs.start_server()
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS + ['--user-data-dir=' + os.path.join(workdir, 'chromium'),
                                      '--window-size=%d,%d' % TABLET]:
            options.add_argument(flag)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        driver.set_page_load_timeout(30)
        driver.set_script_timeout(30)
        run(args, procs, Page(driver), screenshots)
        log('PASS')
        return 0
    except AssertionError as e:
        log('FAIL: %s' % e)
        if driver and screenshots:
            driver.save_screenshot(os.path.join(screenshots, 'failure.png'))
        log('--- serve log ---\n' + (open(procs.server_log).read() if os.path.exists(procs.server_log) else ''))
        return 1
    finally:
        if driver:
            driver.quit()
        procs.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
