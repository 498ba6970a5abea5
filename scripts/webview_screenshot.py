#!/usr/bin/python3
"""Takes docs/webview.png: the web view of a few messages in headless Chromium.

    /usr/bin/python3 scripts/webview_screenshot.py build/quillmere [docs/webview.png]
"""
import os
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests',
                                'browser'))
import webview_browser_test as bt  # noqa: E402


def main():
    executable = os.path.abspath(sys.argv[1])
    output = sys.argv[2] if len(sys.argv) > 2 else 'docs/webview.png'
    folder = tempfile.mkdtemp(prefix='quillmere-shot-')
    program = bt.Quillmere(executable, folder)
    driver = bt.browser(os.path.join(folder, 'profile'))
    try:
        for text in ['服务器 db-01 的磁盘使用率达到 91 percent', 'build #4127 passed on main',
                     '温度传感器 3：室温 23.5 度', 'backup finished: 12.4 GiB in 6 min',
                     '你好，Quillmere！']:
            program.post(text)
            time.sleep(0.05)
        urllib.request.urlopen('http://127.0.0.1:%d/door%%20opened%%20%%E9%%97%%A8%%E5%%B7%%B2%%E6%%89%%93%%E5%%BC%%80'
                               % program.port).read()
        driver.set_window_size(900, 720)
        driver.get(program.address)
        bt.wait_for(lambda: len(bt.texts(driver)) == 6)
        bt.wait_for(lambda: 'live' in driver.find_element(bt.By.ID, 'status').get_attribute('class'))
        program.post('新消息：会议改到下午三点')
        bt.wait_for(lambda: len(bt.texts(driver)) == 7)
        time.sleep(1.6)  # the highlight of the new message fades
        driver.save_screenshot(output)
    finally:
        driver.quit()
        program.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    main()
