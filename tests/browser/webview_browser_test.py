#!/usr/bin/python3
"""The web view in real headless Chromium (selenium + chromedriver) against build/quillmere.

Starts the program headless on ports the system chooses, with a temporary --log-dir, and checks
what a person sees: the page refuses without the token and shows the history with it; a POSTed
message appears live without reload; a Chinese search finds it; markup in a message stays text;
10,000 messages page in; the page resumes after the program restarts with nothing missed or
doubled; ten wrong tokens get 429. Prints 'N passed, N failed' and exits 1 on a failure.

    /usr/bin/python3 tests/browser/webview_browser_test.py build/quillmere [--screenshot FILE]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

PATIENCE = 20  # seconds any wait lasts at most


class Quillmere:
    """One run of the program, headless, its ports read from standard error."""

    def __init__(self, executable, folder, web_port=0):
        self.folder = folder
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, 'config'),
                   XDG_DATA_HOME=os.path.join(folder, 'data'), LANG='C.UTF-8')
        self.err_path = os.path.join(folder, 'stderr-%d.txt' % time.monotonic_ns())
        self.err = open(self.err_path, 'wb')
        self.process = subprocess.Popen(
            [executable, '--headless', '--port', '0', '--web-port', str(web_port),
             '--log-dir', os.path.join(folder, 'log'), '--clock-url', 'http://127.0.0.1:9/'],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err, env=env)
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            text = open(self.err_path, encoding='utf-8', errors='replace').read()
            port = re.search(r'listening on [0-9.]+:(\d+)', text)
            view = re.search(r'(http://127\.0\.0\.1:(\d+)/)#token=(\w+)', text)
            if port and view:
                self.port = int(port.group(1))
                self.base = view.group(1)
                self.web_port = int(view.group(2))
                self.token = view.group(3)
                self.address = view.group(0)
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError('quillmere did not start: ' + text)

    def post(self, text):
        request = urllib.request.Request('http://127.0.0.1:%d/' % self.port,
                                         data=text.encode('utf-8'), method='POST')
        urllib.request.urlopen(request, timeout=PATIENCE).read()

    def api(self, path, token=None):
        request = urllib.request.Request(self.base + path.lstrip('/'))
        request.add_header('Authorization', 'Bearer ' + (token or self.token))
        with urllib.request.urlopen(request, timeout=PATIENCE) as answer:
            return json.load(answer)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.err.close()


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    options.add_argument('--headless=new')
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    options.add_argument('--user-data-dir=' + profile)
    options.add_argument('--window-size=1000,800')
    options.add_argument('--lang=en-US')
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


def wait_for(condition, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return condition()


def texts(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#messages li .text'), e => e.textContent)")


def ids(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#messages li'), e => Number(e.dataset.id))")


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def check(self, name, ok, detail=''):
        if ok:
            self.passed += 1
            print('ok   ' + name)
        else:
            self.failed.append(name)
            print('FAIL ' + name + (': ' + str(detail) if detail else ''))


def main():
    executable = os.path.abspath(sys.argv[1])
    screenshot = None
    if '--screenshot' in sys.argv:
        screenshot = sys.argv[sys.argv.index('--screenshot') + 1]
    folder = tempfile.mkdtemp(prefix='quillmere-browser-')
    checks = Checks()
    program = Quillmere(executable, folder)
    driver = browser(os.path.join(folder, 'profile'))
    try:
        program.post('hello before the page')
        wait_for(lambda: program.api('/api/count')['count'] == 1)

        # Without the token the page asks for it and shows nothing.
        driver.get(program.base)
        wait_for(lambda: driver.find_element(By.ID, 'login').is_displayed())
        checks.check('page without the token asks for it',
                     driver.find_element(By.ID, 'login').is_displayed() and not texts(driver))

        # With the token in the fragment: history shown, token gone from the address bar.
        driver.get(program.address)
        shown = wait_for(lambda: 'hello before the page' in texts(driver))
        checks.check('page with the token shows the history', shown, texts(driver))
        checks.check('token removed from the address bar', '#token' not in driver.current_url,
                     driver.current_url)
        wait_for(lambda: 'live' in driver.find_element(By.ID, 'status').get_attribute('class'))

        # A POSTed message appears without reload within a second.
        start = time.monotonic()
        program.post('你好，实时消息 live')
        appeared = wait_for(lambda: '你好，实时消息 live' in texts(driver), timeout=5)
        elapsed = time.monotonic() - start
        checks.check('live message appears within 1 s', appeared and elapsed <= 1.0,
                     '%.2f s' % elapsed)

        # Markup stays text: no alert, no img element.
        program.post('<img src=x onerror=alert(1)>')
        wait_for(lambda: '<img src=x onerror=alert(1)>' in texts(driver))
        images = driver.execute_script("return document.querySelectorAll('#messages img').length")
        try:
            alert_text = driver.switch_to.alert.text
        except Exception:
            alert_text = None
        checks.check('markup in a message shows as text',
                     '<img src=x onerror=alert(1)>' in texts(driver) and images == 0
                     and alert_text is None, (images, alert_text))

        # A Chinese search finds the message.
        driver.find_element(By.ID, 'search').send_keys('实时')
        driver.find_element(By.ID, 'apply').click()
        found = wait_for(lambda: texts(driver) == ['你好，实时消息 live'])
        checks.check('Chinese search finds the message', found, texts(driver))
        driver.find_element(By.ID, 'search').clear()
        driver.find_element(By.ID, 'apply').click()
        wait_for(lambda: len(texts(driver)) == 3)

        # 10,000 messages: the page stays responsive and pages older ones.
        posted = bulk_post(program.port, 10000)
        wait_for(lambda: program.api('/api/count')['count'] >= 10003, timeout=60)
        arrived = wait_for(lambda: 'bulk 9999' in texts(driver), timeout=30)
        start = time.monotonic()
        responsive = driver.execute_script('return 1 + 1') == 2
        latency = time.monotonic() - start
        before = len(texts(driver))
        driver.get(program.base)  # a fresh load (the token is kept for the tab)
        wait_for(lambda: 'bulk 9999' in texts(driver))
        driver.find_element(By.ID, 'older').click()
        paged = wait_for(lambda: len(texts(driver)) == 200)
        listed = ids(driver)
        checks.check('10,000 messages: live, responsive, older pages',
                     posted == 10000 and arrived and responsive and latency < 1.0 and paged
                     and listed == sorted(listed, reverse=True) and len(set(listed)) == 200,
                     (posted, arrived, latency, before, len(listed)))

        # The program restarts: the page reconnects by itself and misses nothing.
        driver.execute_script("document.getElementById('search').value = 'restart'")
        driver.find_element(By.ID, 'apply').click()
        wait_for(lambda: driver.execute_script(
            "return document.getElementById('notice').hidden === false"))
        wait_for(lambda: 'live' in driver.find_element(By.ID, 'status').get_attribute('class'))
        port = program.web_port
        program.stop()
        program.post = None
        restarted = Quillmere(executable, folder, web_port=port)
        program = restarted
        for i in range(20):
            program.post('restart %02d' % i)
        got = wait_for(lambda: len(texts(driver)) == 20, timeout=30)
        after = texts(driver)
        checks.check('resumes after a restart: nothing missed, nothing twice',
                     got and sorted(after) == ['restart %02d' % i for i in range(20)], after)

        if screenshot:
            driver.find_element(By.ID, 'search').clear()
            driver.find_element(By.ID, 'apply').click()
            wait_for(lambda: len(texts(driver)) >= 20)
            driver.save_screenshot(screenshot)

        # Ten wrong tokens from this address, then 429 even with the right one.
        codes = []
        for _ in range(11):
            try:
                program.api('/api/count', token='wrong')
                codes.append(200)
            except urllib.error.HTTPError as error:
                codes.append(error.code)
        try:
            program.api('/api/count')
            right = 200
        except urllib.error.HTTPError as error:
            right = error.code
        checks.check('429 after ten wrong tokens', codes[:10] == [401] * 10 and codes[10] == 429
                     and right == 429, (codes, right))
        driver.get(program.base)
        blocked = wait_for(lambda: driver.find_element(By.ID, 'login').is_displayed())
        checks.check('page says so when blocked', blocked)
    finally:
        driver.quit()
        program.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print('%d passed, %d failed' % (checks.passed, len(checks.failed)))
    return 1 if checks.failed else 0


def bulk_post(port, count):
    """POSTs `count` messages 'bulk N' over a few kept-alive connections; how many got 200."""
    import http.client
    import threading
    done = [0]
    lock = threading.Lock()

    def worker(first, step):
        connection = http.client.HTTPConnection('127.0.0.1', port, timeout=PATIENCE)
        ok = 0
        for i in range(first, count, step):
            connection.request('POST', '/', body=('bulk %d' % i).encode())
            answer = connection.getresponse()
            answer.read()
            ok += answer.status == 200
        connection.close()
        with lock:
            done[0] += ok

    threads = [threading.Thread(target=worker, args=(i, 4)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return done[0]


if __name__ == '__main__':
    sys.exit(main())
